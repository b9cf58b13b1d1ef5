/*
 * Checks the menus as data, the handler by its effects, and the two together through a bar that
 * records what it is given. The handler tests pass an id to on_menu_event on a sandbox's Core,
 * then compare the recorded calls, the log lines or the pending route. Taking the recorded calls
 * also empties the record, so each comparison covers only what happened since the one before.
 * Tests that start tasks wait until these have let go of Core before they end. The UI language is
 * shared by the whole process, so a test that needs Russian texts sets it first, and one that
 * switches away switches back.
 */
#include "platform/testing/test_paths.h"
#include "shell/menu.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>

#include "config/identity.h"
#include "core/i18n.h"
#include "desktop/application.h"
#include "desktop/recording_menu_bar.h"
#include "platform/testing/fake_xdg_open.h"
#include "shell/shell_test_support.h"
#include "shell/tray.h"
#include "backend/testing/run_state.h"
#include "updates/testing/fake_updater.h"
#include "updates/update_state.h"

namespace pk::shell {
namespace {

using desktop::MenuEntry;
using desktop::MenuEntryKind;
using desktop::RecordingMenuBar;
using testing::Calls;
using ::testing::ElementsAre;
using testing::ShellSandbox;
using testing::wait_until;

// "id text accel" per item, "--" per separator, "[title]" per submenu, depth by indent.
Calls outline(const std::vector<MenuEntry>& entries, const std::string& indent = "") {
  Calls out;
  for (const auto& e : entries) {
    if (e.kind == MenuEntryKind::separator) {
      out.push_back(indent + "--");
    } else if (e.kind == MenuEntryKind::submenu) {
      out.push_back(indent + "[" + e.text + "]");
      // The entries of a submenu follow its title, two spaces deeper, so the nesting can be
      // compared as a flat list of lines.
      const Calls sub = outline(e.entries, indent + "  ");
      out.insert(out.end(), sub.begin(), sub.end());
    } else {
      // A disabled item gets " off" at its end, so an item disabled by mistake no longer matches
      // its expected line.
      out.push_back(indent + e.id + " " + e.text + (e.accelerator.empty() ? "" : " " + e.accelerator) +
                    (e.enabled ? "" : " off"));
    }
  }
  return out;
}

// The ids and accelerators alone, which no language changes.
Calls ids_and_accelerators(const std::vector<MenuEntry>& entries) {
  // Goes exactly one level down, where the items are. A separator has neither id nor accelerator
  // and leaves a single space, so its position is compared too.
  Calls out;
  for (const auto& menu : entries)
    for (const auto& e : menu.entries) out.push_back(e.id + " " + e.accelerator);
  return out;
}

TEST(AppMenu, ThreeMenusInOrderWithTheirItemsAndAccelerators) {
  set_language("ru");
  EXPECT_THAT(
      outline(app_menu_entries()),
      ElementsAre(
          "[Файл]", "  settings Настройки… Ctrl+,", "  --", "  quit Выйти из Pelikord Ctrl+Q", "[Вид]",
          "  view_today Сегодня Ctrl+1", "  view_awaiting Ждут меня Ctrl+2", "  view_facts Сроки и деньги Ctrl+3",
          "  view_promises Обещания Ctrl+4", "  view_profile Мой профиль Ctrl+5", "  view_ask Спросить почту Ctrl+6",
          "  view_people Люди Ctrl+7", "  view_money Счета Ctrl+8", "  view_missed Без меня", "  view_week Итог недели",
          "  --", "  search Поиск Ctrl+K", "  reload Обновить F5", "[Справка]", "  help Справка Pelikord F1",
          "  help_connect Как подключить почту", "  help_privacy Конфиденциальность", "  --", "  whats_new Что нового",
          "  check_updates Проверить обновления…", "  report Сообщить о проблеме", "  --", "  about О Pelikord"));
}

TEST(AppMenu, EveryIdThatOpensAPageHasItsRoute) {
  // The routes are written out again instead of being read from the menu's own table, so a change
  // to either side alone fails the test.
  const std::pair<const char*, const char*> routes[] = {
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
  };
  for (const auto& [id, route] : routes) EXPECT_EQ(menu_route(id), route) << id;
  // Besides ids that act without a route, the list has near misses: a capital letter, a trailing
  // space, and "view", which is only the beginning of real ids.
  for (const char* id : {"quit", "search", "reload", "open", "pause", "check_updates", "version", "status", "resources",
                         "", "Settings", "settings ", "view"})
    EXPECT_EQ(menu_route(id), std::nullopt) << id;
}

// The sandbox `s` serves the events that need no pool; a test whose event starts a task makes its
// own sandbox with an application.
class MenuEvents : public ::testing::Test {
 protected:
  Calls window_calls() { return s.window->take_calls(); }
  // The tasks have ended and let go of Core.
  static bool tasks_done(const ShellSandbox& sandbox) {
    // A task captures a share of Core, so a count of 1 means that only the sandbox's own is left.
    return wait_until([&] { return sandbox.core.use_count() == 1; });
  }
  // A sandbox made in a test body is destroyed before the fixture's members, so the application
  // outlasts it.
  desktop::Application app{std::vector<std::string>{"pelikord"}};  // the pools of the sandboxes given it
  ShellSandbox s;
};

TEST_F(MenuEvents, BeforeTheBackEndIsReadyARouteWaitsAndPageScriptsDoNothing) {
  on_menu_event(s.core, "view_facts");
  EXPECT_EQ(s.core->run.pending_route(), "/?view=facts");
  // The window comes to the front at once, although the page itself has to wait.
  EXPECT_EQ(window_calls(), (Calls{"present"}));
  on_menu_event(s.core, "reload");
  on_menu_event(s.core, "search");
  EXPECT_TRUE(window_calls().empty());
  // The two script items have neither replaced nor dropped the route that was waiting.
  EXPECT_EQ(s.core->run.pending_route(), "/?view=facts");
}

TEST_F(MenuEvents, OnceReadyRoutesNavigateAndScriptsRunInThePage) {
  backend::testing::mark_backend_ready(s.core->run);
  on_menu_event(s.core, "help_connect");
  // The order matters: the page is told that it is being left before the navigation starts, and
  // the window is presented last.
  EXPECT_EQ(window_calls(), (Calls{"run_script window.pkLeaving && window.pkLeaving();",
                                   "navigate http://127.0.0.1:4123/help/connect-mail", "present"}));
  on_menu_event(s.core, "reload");
  EXPECT_EQ(window_calls(), (Calls{"run_script location.reload();", "present"}));
  on_menu_event(s.core, "search");
  EXPECT_EQ(window_calls(), (Calls{"run_script " + std::string(kSearchScript), "present"}));
  on_menu_event(s.core, "open");
  EXPECT_EQ(window_calls(), (Calls{"present"}));
}

TEST_F(MenuEvents, ReportOpensTheLogFolderUntilTheBackEndIsReadyThenItsPage) {
  platform::FakeXdgOpen xdg_open;
  ShellSandbox with_app(default_prefs(), &app);
  on_menu_event(with_app.core, "report");
  ASSERT_TRUE(xdg_open.wait_for_calls(1));
  EXPECT_EQ(xdg_open.calls(), (std::vector<std::vector<std::string>>{{(with_app.data_dir / "log").string()}}));
  EXPECT_EQ(with_app.core->run.pending_route(), std::nullopt) << "no report page waits for the back end";
  EXPECT_TRUE(with_app.window->take_calls().empty());

  backend::testing::mark_backend_ready(with_app.core->run);
  on_menu_event(with_app.core, "report");
  EXPECT_EQ(with_app.window->take_calls(), (Calls{"run_script window.pkLeaving && window.pkLeaving();",
                                                  "navigate http://127.0.0.1:4123/app/report", "present"}));
  // Still the one call from before: the second report went to its page and did not open the folder
  // again.
  EXPECT_EQ(xdg_open.calls().size(), 1u);
  EXPECT_TRUE(tasks_done(with_app));
}

// The launcher may wait a while for the file manager: it runs on the pool for blocking work, so
// the log folder opens even while every worker of the task pool is busy (a slow update check).
TEST_F(MenuEvents, TheLogFolderOpensWhileTheTaskPoolIsBusy) {
  platform::FakeXdgOpen xdg_open;
  // With a single worker in the task pool, one blocked task is enough to keep all of it busy.
  desktop::Application one_worker(std::vector<std::string>{"pelikord"}, 1);
  ShellSandbox with_app(default_prefs(), &one_worker);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  one_worker.tasks().spawn([released] { released.wait(); });
  on_menu_event(with_app.core, "report");
  // The worker is released only after this wait has ended, so `opened` can be true only if the
  // folder did not need that worker. The result is kept and checked after the release.
  const bool opened = xdg_open.wait_for_calls(1);
  release.set_value();
  EXPECT_TRUE(opened) << "the log folder waited for the task pool";
  EXPECT_TRUE(tasks_done(with_app));
}

TEST_F(MenuEvents, ALogFolderThatDoesNotOpenIsLogged) {
  platform::FakeXdgOpen xdg_open({.exit_code = 3});
  ShellSandbox with_app(default_prefs(), &app);
  on_menu_event(with_app.core, "report");
  // The line is written from the pool, possibly after on_menu_event has returned, so the test
  // waits for it before comparing.
  EXPECT_TRUE(wait_until([&] { return !with_app.log_lines().empty(); }));
  EXPECT_THAT(with_app.log_lines(),
              ElementsAre("report: папка журналов не открылась: xdg-open: no program is set to open it (exit code 3)"));
  EXPECT_TRUE(tasks_done(with_app));
}

TEST_F(MenuEvents, IdsOutsideTheTablesDoNothing) {
  // A ready back end and a tray give a wrongly matched id something to act on, so that it would
  // show in the window's calls, the tray's calls or the quit state.
  backend::testing::mark_backend_ready(s.core->run);
  s.with_tray();
  for (const char* id : {"version", "status", "resources", "", "QUIT", "quit ", "view_", "submenu-3"})
    on_menu_event(s.core, id);
  EXPECT_TRUE(window_calls().empty());
  EXPECT_TRUE(s.tray->take_calls().empty());
  EXPECT_FALSE(s.core->run.quit_started());
}

TEST_F(MenuEvents, EachUpdateCheckIsItsOwnTaskOnThePoolAndTellsItsOutcomeInADialog) {
  set_language("ru");
  updates::testing::FakeUpdater fake;
  ShellSandbox with_app(default_prefs(), &app, nullptr,
                        std::make_shared<updates::UpdateState>(fake.factory(), std::nullopt));
  on_menu_event(with_app.core, "check_updates");
  on_menu_event(with_app.core, "check_updates");
  // A dialog tells the outcome of a finished check, so once both are shown, the number of checks
  // can be read without another wait.
  EXPECT_TRUE(wait_until([&] { return with_app.dialogs->shown().size() == 2; }));
  EXPECT_EQ(fake.checks_run(), 2);
  // The fake updater is given no newer version to offer, so both dialogs name the running one.
  const desktop::RecordingMessageDialogs::Shown latest{"Обновления Pelikord",
                                                       std::string("У вас последняя версия — Pelikord ") +
                                                           config::kVersion + "."};
  EXPECT_THAT(with_app.dialogs->shown(), ElementsAre(latest, latest));
  EXPECT_TRUE(tasks_done(with_app));
}

TEST_F(MenuEvents, BuildingSetsTheMenuWhoseClicksReachTheHandler) {
  RecordingMenuBar bar;
  ASSERT_TRUE(build_app_menu(s.core, bar).has_value());
  EXPECT_EQ(bar.menus(), app_menu_entries());
  bar.activate("view_week");
  // The back end is not ready in this sandbox, so a click that reached the handler is seen as a
  // pending route.
  EXPECT_EQ(s.core->run.pending_route(), "/week");

  bar.refuse_with = "no menu today";
  const auto refused = build_app_menu(s.core, bar);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "no menu today");
  // The refused call does not count as a set: the bar has taken menus once, from the first build.
  EXPECT_EQ(bar.sets(), 1);
}

TEST_F(MenuEvents, ALanguageChangeRebuildsTheMenuWithTheSameIdsAndRetitlesTheTray) {
  load_translations(pk::testing::fake_backend_app_dir());
  set_language("ru");
  RecordingMenuBar bar;
  ASSERT_TRUE(build_app_menu(s.core, bar).has_value());
  const auto russian = bar.menus();
  s.with_tray();

  ASSERT_TRUE(set_language("en"));
  rebuild_menus_for_language(s.core, bar);
  const auto english = bar.menus();
  // Russian is set again before the checks, which use the copy taken above. An at() that threw
  // further down would otherwise leave English on for later tests.
  set_language("ru");
  EXPECT_EQ(bar.sets(), 2);
  EXPECT_EQ(english.at(0).text, "File");
  EXPECT_EQ(english.at(0).entries.at(2).text, "Quit Pelikord");
  EXPECT_EQ(english.at(2).entries.at(5).text, "Check for updates…");
  EXPECT_EQ(ids_and_accelerators(english), ids_and_accelerators(russian));
  // The tray has its own, shorter text for the same id: "Quit" here, "Quit Pelikord" in the menu
  // bar.
  EXPECT_THAT(s.tray->take_calls(), ::testing::Contains("text quit Quit"));

  // Going back has to give menus equal to the first ones, texts included, so nothing of the
  // English build may remain.
  rebuild_menus_for_language(s.core, bar);
  EXPECT_EQ(bar.menus(), russian);

  // A refused rebuild keeps the menu of the old language.
  bar.refuse_with = "refused";
  set_language("en");
  rebuild_menus_for_language(s.core, bar);
  set_language("ru");
  EXPECT_EQ(bar.menus(), russian);
}

// Every text of both menus, in the demo back end's English and Ukrainian tables.
TEST(MenuTexts, EveryMenuAndTrayTextHasBothTranslations) {
  const TranslationTables tables = read_translation_tables(pk::testing::fake_backend_app_dir());
  // With Russian set, the text of an entry is also its key in the translation tables, which the
  // lookups below rely on.
  set_language("ru");
  Calls texts;
  // The lambda calls itself to reach the items inside submenus, and needs a named std::function
  // for that. Separators have no text and are passed over.
  std::function<void(const std::vector<MenuEntry>&)> collect = [&](const std::vector<MenuEntry>& entries) {
    for (const auto& e : entries) {
      if (!e.text.empty()) texts.push_back(e.text);
      collect(e.entries);
    }
  };
  collect(app_menu_entries());
  auto tray = tray_menu_entries("0.10.0");
  // This relies on the version line being the first entry of the tray menu; if it moved, a
  // translated text would be dropped unchecked and the version looked up instead.
  tray.erase(tray.begin());  // the version line is not translated
  collect(tray);
  collect({tray_update_entry()});
  // These two are added by hand. The second keeps {v} as it stands, because the key in the tables
  // holds the placeholder, not a version number.
  for (const char* extra : {"Продолжить забор", "Доступна версия {v} — подробнее"}) texts.push_back(extra);
  for (const auto& t : texts) {
    for (const TranslationTable* table : {&tables.en, &tables.uk}) {
      const auto it = table->find(t);
      // An empty translation counts as missing, so a key that was added without its text fails as
      // well.
      EXPECT_TRUE(it != table->end() && !it->second.empty()) << t;
    }
  }
}

}  // namespace
}  // namespace pk::shell
