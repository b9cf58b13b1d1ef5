/*
 * Builds the tray icon with its menu and changes both afterwards through a shared TrayHandles
 * record. build_tray returns that record, and the operations that take a Core fetch it from
 * core.menus, returning early while it is absent. Menu clicks and icon events come back through
 * handlers that hold Core weakly. The two changing lines are kept as text sources rather than
 * strings, so retitle_tray can write them again in another language. Slow work, such as the pause
 * toggle, runs on a thread of its own.
 */
#include "shell/tray.h"

#include <system_error>

#include "backend/system_json.h"
#include "config/identity.h"
#include "core/i18n.h"
#include "core/panic.h"
#include "core/prefs.h"
#include "core/thread.h"
#include "shell/menu.h"
#include "shell/tray_icon.h"
#include "shell/tray_mark.h"

namespace pk::shell {

using desktop::MenuEntry;
using desktop::MenuEntryKind;

namespace {

MenuEntry item(std::string_view id, std::string text, bool enabled) {
  MenuEntry e;
  e.id = std::string(id);
  e.text = std::move(text);
  e.enabled = enabled;
  return e;
}

MenuEntry separator() { return MenuEntry{.kind = MenuEntryKind::separator}; }

std::string pause_text(bool paused) { return paused ? translate("Продолжить забор") : translate("Пауза забора"); }

}  // namespace

std::vector<MenuEntry> tray_menu_entries(std::string_view version) {
  return {
      item(kTrayVersionItem, std::string(config::kProductName) + " " + std::string(version), false),
      item(kTrayStatusItem, translate("Запускаю…"), false),
      item(kTrayResourcesItem, translate("Считаю ресурсы…"), false),
      separator(),
      item(kTrayPauseItem, pause_text(false), false),
      item(kTrayOpenItem, translate("Открыть Pelikord"), true),
      item(kTraySettingsItem, translate("Настройки…"), true),
      separator(),
      item(kTrayQuitItem, translate("Выйти"), true),
  };
}

MenuEntry tray_update_entry() { return item(kTrayUpdateItem, translate("Доступна новая версия — подробнее"), true); }

std::expected<std::shared_ptr<TrayHandles>, std::string> build_tray(const SharedCore& core,
                                                                    const desktop::TrayMaker& make_tray) {
  RgbaImage image = tray_icon_image();
  desktop::TraySpec spec;
  spec.id = config::kIdentifier;
  spec.icon = tray_picture(image, TrayState::idle);
  spec.tooltip = config::kProductName;
  spec.entries = tray_menu_entries(config::kVersion);
  // A detached entry exists without being in the menu, so its text can be set before insert places
  // it there.
  spec.detached = {tray_update_entry()};
  // Core comes to own the tray through core.menus, so a strong share inside the tray's handlers
  // would form a cycle and neither would be freed.
  const std::weak_ptr<Core> weak = core;
  spec.on_activate = [weak](const std::string& id) {
    if (auto c = weak.lock()) on_menu_event(c, id);
  };
  spec.on_icon_event = [weak](desktop::TrayIconEvent event) {
    if (auto c = weak.lock()) on_tray_icon_event(c, event);
  };
  auto tray = make_tray(std::move(spec));
  if (!tray) return std::unexpected(tray.error());

  if (!prefs_snapshot(core->prefs_store).menubar_icon) (*tray)->set_visible(false);

  auto handles = std::make_shared<TrayHandles>();
  handles->status_line = [] { return translate("Запускаю…"); };
  handles->resources_line = [] { return translate("Считаю ресурсы…"); };
  handles->tray_icon = std::move(*tray);
  // The copy must come before the move on the next line, which empties image.
  handles->base_image = image;
  handles->default_image = std::move(image);
  return handles;
}

std::shared_ptr<TrayHandles> tray_handles(const Core& core) { return core.menus->tray.get(); }

// The source runs while lines_mutex is held, so it must not be empty or set a tray line itself:
// the mutex is not recursive. An id other than the status one is stored as the resources line.
void set_tray_line(TrayHandles& tray, std::string_view id, TrayText text) {
  std::lock_guard lock(tray.lines_mutex);
  tray.tray_icon->set_text(id, text());
  (id == kTrayStatusItem ? tray.status_line : tray.resources_line) = std::move(text);
}

void set_tray_status(Core& core, TrayText text) {
  if (auto tray = tray_handles(core)) set_tray_line(*tray, kTrayStatusItem, std::move(text));
}

void set_tray_resources(Core& core, TrayText text) {
  if (auto tray = tray_handles(core)) set_tray_line(*tray, kTrayResourcesItem, std::move(text));
}

void set_tray_update_offer(Core& core, const std::optional<std::string>& version) {
  auto tray = tray_handles(core);
  if (!tray) return;
  if (version) {
    tray->tray_icon->set_text(kTrayUpdateItem, translate_with("Доступна версия {v} — подробнее", {{"v", *version}}));
    tray->tray_icon->set_enabled(kTrayUpdateItem, true);
    // exchange returns the old value, so of several offers only the first inserts the entry; later
    // ones just rewrite its text. The removal below works the same way, and withdrawing twice
    // removes once.
    if (!tray->update_inserted.exchange(true)) tray->tray_icon->insert(kTrayUpdateItem, kTrayUpdatePosition);
  } else if (tray->update_inserted.exchange(false)) {
    tray->tray_icon->remove(kTrayUpdateItem);
  }
}

// The entry stays disabled until set_tray_update_offer is called with a version again.
void set_tray_update_progress(Core& core, std::string_view text) {
  auto tray = tray_handles(core);
  if (!tray) return;
  tray->tray_icon->set_text(kTrayUpdateItem, text);
  tray->tray_icon->set_enabled(kTrayUpdateItem, false);
}

void set_tray_visible(Core& core, bool visible) {
  if (auto tray = tray_handles(core)) tray->tray_icon->set_visible(visible);
}

void refresh_tray_resources(const SharedCore& core) {
  backend::request_resources_refresh(core->backend, core->monitor, [core](const backend::ResourceSample& sample) {
    // The sample is copied into the source, because the line may be drawn again long after the
    // callback's reference has ended.
    set_tray_resources(*core, [sample] { return backend::resources_line(sample); });
  });
}

void on_tray_icon_event(const SharedCore& core, desktop::TrayIconEvent event) {
  if (event != desktop::TrayIconEvent::click && event != desktop::TrayIconEvent::enter) return;
  refresh_tray_resources(core);
}

void toggle_pause_from_tray(const SharedCore& core) {
  auto tray = tray_handles(*core);
  if (!tray) return;
  // A second click finds the flag already true and leaves. The flag stays set when this function
  // returns, as the toggle goes on in its thread.
  if (tray->pause_busy.exchange(true)) return;
  const std::optional<bool> paused = tray->pause_state.get();
  tray->tray_icon->set_enabled(kTrayPauseItem, false);
  // An unknown state counts as running: empty or false asks for a pause, and only true asks to
  // resume.
  const bool want_pause = paused != true;
  // The detached thread holds its own shares of core and tray, so both outlive this call.
  spawn_thread("pause-toggle", [core, tray, want_pause] { toggle_fetch_pause(core, tray, want_pause); }).detach();
}

void retitle_tray(Core& core) {
  auto tray = tray_handles(core);
  if (!tray) return;
  desktop::Tray& icon = *tray->tray_icon;
  icon.set_text(kTrayOpenItem, translate("Открыть Pelikord"));
  icon.set_text(kTraySettingsItem, translate("Настройки…"));
  icon.set_text(kTrayQuitItem, translate("Выйти"));
  icon.set_text(kTrayPauseItem, pause_text(tray->pause_state.get() == true));
  // Once inserted, the entry shows a version or progress text that the handles do not keep, so it
  // could not be rebuilt here.
  if (!tray->update_inserted.load()) icon.set_text(kTrayUpdateItem, tray_update_entry().text);
  {
    // This block ends before the mark is redrawn, so lines_mutex is not held together with the
    // drawing locks.
    std::lock_guard lock(tray->lines_mutex);
    if (tray->status_line) icon.set_text(kTrayStatusItem, tray->status_line());
    if (tray->resources_line) icon.set_text(kTrayResourcesItem, tray->resources_line());
  }
  redraw_tray_mark(*tray);
}

std::string fnv1a64_hex(const std::vector<std::uint8_t>& bytes) {
  std::uint64_t hash = 14695981039346656037ull;
  for (std::uint8_t b : bytes) {
    // The xor comes before the multiplication, as FNV-1a requires, and the product wraps modulo
    // 2^64. Empty input leaves the starting value, cbf29ce484222325.
    hash ^= b;
    hash *= 1099511628211ull;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(16, '0');
  // The lowest four bits go to the last place first, so leading zeros are kept and the length is
  // always 16.
  for (int i = 15; i >= 0; --i, hash >>= 4) out[static_cast<std::size_t>(i)] = kHex[hash & 0xF];
  return out;
}

std::string tray_icon_fingerprint(TrayHandles& tray) {
  // The lock lasts through the hashing, so the picture cannot be replaced halfway. Width and
  // height do not enter the checksum.
  std::lock_guard lock(tray.base_image_mutex);
  return fnv1a64_hex(tray.base_image.pixels);
}

}  // namespace pk::shell
