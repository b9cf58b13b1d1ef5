/*
 * Describes the application menu as plain data, sets it on a menu bar and carries out the item the
 * user picks. The bar's callback passes on only an item's id, and on_menu_event looks it up in the
 * route table before comparing it with the ids that act in other ways. The ids therefore tie the
 * entries, the table and the handler together, and one that changes must change in each place that
 * has it. Slow work, such as the update check and opening the log folder, goes to the
 * application's pools.
 */
#include "shell/menu.h"

#include <array>
#include <chrono>
#include <filesystem>
#include <utility>

#include "backend/backend.h"
#include "core/data_layout.h"
#include "core/i18n.h"
#include "desktop/application.h"
#include "platform/open_outside.h"
#include "shell/quit.h"
#include "shell/tray.h"
#include "shell/update_flows.h"
#include "shell/window.h"

namespace pk::shell {

using desktop::MenuEntry;
using desktop::MenuEntryKind;

namespace {

MenuEntry item(std::string id, std::string text, std::string accelerator = {}) {
  return MenuEntry{.id = std::move(id), .text = std::move(text), .accelerator = std::move(accelerator)};
}

MenuEntry separator() { return MenuEntry{.kind = MenuEntryKind::separator}; }

MenuEntry submenu(std::string text, std::vector<MenuEntry> entries) {
  return MenuEntry{.kind = MenuEntryKind::submenu, .text = std::move(text), .entries = std::move(entries)};
}

// Every id that opens a route: the application menu's, then the tray's.
constexpr std::array<std::pair<std::string_view, std::string_view>, 19> kRoutes{{
    {"settings", "/app/settings"},
    {"view_today", "/"},
    {"view_awaiting", "/?view=awaiting_me"},
    {"view_facts", "/?view=facts"},
    {"view_promises", "/promises"},
    {"view_profile", "/profile"},
    {"view_ask", "/ask"},
    {"view_people", "/people"},
    {"view_money", "/money"},
    {"view_missed", "/missed"},
    {"view_week", "/week"},
    {"help", "/help"},
    {"help_connect", "/help/connect-mail"},
    {"help_privacy", "/help/privacy"},
    {"whats_new", "/app/whats-new"},
    {"report", "/app/report"},
    {"about", "/app/about"},
    {"tray_settings", "/app/settings"},
    {"update", "/app/update"},
}};

}  // namespace

// Texts are translated at the time of the call, so a list built earlier keeps its old language and
// has to be built again. The ids stay the same in every language.
std::vector<MenuEntry> app_menu_entries() {
  return {
      submenu(translate("Файл"),
              {
                  item("settings", translate("Настройки…"), "Ctrl+,"),
                  separator(),
                  item("quit", translate("Выйти из Pelikord"), "Ctrl+Q"),
              }),
      submenu(translate("Вид"),
              {
                  item("view_today", translate("Сегодня"), "Ctrl+1"),
                  item("view_awaiting", translate("Ждут меня"), "Ctrl+2"),
                  item("view_facts", translate("Сроки и деньги"), "Ctrl+3"),
                  item("view_promises", translate("Обещания"), "Ctrl+4"),
                  item("view_profile", translate("Мой профиль"), "Ctrl+5"),
                  item("view_ask", translate("Спросить почту"), "Ctrl+6"),
                  item("view_people", translate("Люди"), "Ctrl+7"),
                  item("view_money", translate("Счета"), "Ctrl+8"),
                  item("view_missed", translate("Без меня")),
                  item("view_week", translate("Итог недели")),
                  separator(),
                  item("search", translate("Поиск"), "Ctrl+K"),
                  item("reload", translate("Обновить"), "F5"),
              }),
      submenu(translate("Справка"),
              {
                  item("help", translate("Справка Pelikord"), "F1"),
                  item("help_connect", translate("Как подключить почту")),
                  item("help_privacy", translate("Конфиденциальность")),
                  separator(),
                  item("whats_new", translate("Что нового")),
                  item("check_updates", translate("Проверить обновления…")),
                  item("report", translate("Сообщить о проблеме")),
                  separator(),
                  item("about", translate("О Pelikord")),
              }),
  };
}

// Compares the whole id, so "settings " with a trailing space finds nothing. The view returned
// points into a string literal and stays valid for the life of the program.
std::optional<std::string_view> menu_route(std::string_view id) {
  for (const auto& [item_id, route] : kRoutes)
    if (item_id == id) return route;
  return std::nullopt;
}

std::expected<void, std::string> build_app_menu(const SharedCore& core, desktop::MenuBar& bar) {
  // Core can own the bar through its menu slots, so a strong share in the bar's callback would
  // make the two keep each other alive. With a weak one, a click after Core has gone does nothing.
  const std::weak_ptr<Core> weak = core;
  return bar.set_menus(app_menu_entries(), [weak](const std::string& id) {
    if (auto c = weak.lock()) on_menu_event(c, id);
  });
}

void on_menu_event(const SharedCore& core, std::string_view id) {
  desktop::MainWindow* window = core->main_window.get();
  // This has to come before the route lookup: "report" is in the route table too and would
  // otherwise be left waiting as a pending route. Once the back end is ready, the same id falls
  // through to its route.
  if (id == "report" && !core->run.backend_ready()) {
    if (core->app) core->app->blocking_tasks().spawn([core] { open_log_folder(*core); });
  } else if (const auto route = menu_route(id)) {
    open_route(*core, window, *route);
  } else if (id == "search") {
    run_script_in_main(*core, window, kSearchScript);
  } else if (id == "reload") {
    run_script_in_main(*core, window, kReloadScript);
  } else if (id == "quit") {
    request_quit(core);
  } else if (id == "open") {
    show_main_window(core.get(), window);
  } else if (id == "check_updates") {
    // The task holds its own share of Core, so Core lives until the check returns. Two clicks
    // start two checks.
    if (core->app)
      core->app->tasks().spawn([core] { check_updates_from_menu(core, *core->message_dialogs); });
  } else if (id == "pause") {
    toggle_pause_from_tray(core);
  }
}

void rebuild_menus_for_language(const SharedCore& core, desktop::MenuBar& bar) {
  (void)build_app_menu(core, bar);
  // Runs even if the bar refused its new menus, so the tray's language does not depend on the menu
  // bar's.
  retitle_tray(*core);
}

void open_log_folder(const Core& core) {
  // A Core without a log opens no folder either.
  if (!core.log) return;
  const std::filesystem::path folder = core.layout.log_folder();
  // The launcher's own failure counts as well: if it exits with code 3, the error text logged here
  // names that code.
  if (auto opened = platform::open_outside_checked(folder.string(), platform::kLauncherWait); !opened)
    core.log->write("report: папка журналов не открылась: " + opened.error());
}

}  // namespace pk::shell
