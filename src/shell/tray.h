// The tray icon and its menu: built once at start, kept in Core.menus, and changed from then on
// by the start sequence, the status loop, the settings command and the update flows through the
// small operations below. Every operation may be called on any thread: the changes are carried out
// on the main thread by the toolkit layer and never waited for. Before the tray exists they do
// nothing.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/core.h"
#include "core/guarded.h"
#include "core/image.h"
#include "desktop/system_tray.h"
#include "platform/wake.h"

namespace pk::shell {

// The ids of the tray menu's entries, which are also the handles through which they are changed.
inline constexpr std::string_view kTrayVersionItem = "version";
inline constexpr std::string_view kTrayStatusItem = "status";
inline constexpr std::string_view kTrayResourcesItem = "resources";
inline constexpr std::string_view kTrayPauseItem = "pause";
inline constexpr std::string_view kTrayOpenItem = "open";
inline constexpr std::string_view kTraySettingsItem = "tray_settings";
inline constexpr std::string_view kTrayQuitItem = "quit";
inline constexpr std::string_view kTrayUpdateItem = "update";

// Where the update entry goes while an update is offered: after "Настройки…", before the
// separator above "Выйти".
inline constexpr std::size_t kTrayUpdatePosition = 7;

// drawn_state before any mark is drawn; also set to force the next redraw.
inline constexpr std::uint8_t kNoTrayStateDrawn = 255;

// The status loop's wake request: a flag the loop takes when it waits on the back end's wake.
struct WakeSignal {
  std::atomic<bool> flag{false};

  // Sets the flag and wakes the waits on `wake` (the back end's, where the loop waits).
  void notify(platform::Wake& wake) {
    flag.store(true);
    wake.notify();
  }
  // Whether a wake was asked for since the last take; clears it.
  bool take() { return flag.exchange(false); }
};

// A line of the tray menu as a source: called each time the line is drawn, it writes the line in
// the current UI language, so a language change draws the line again in the new one.
using TrayText = std::function<std::string()>;

// A state mark's picture with its tooltip, as handed to the tray; serial orders them.
struct TrayPicture {
  std::uint64_t serial = 0;
  RgbaImage image;
  std::string tooltip;
};

// The one tray record of the process. The menu's items are changed through tray_icon by their ids
// (the constants above); the version line and the separators are never changed.
struct TrayHandles {
  std::shared_ptr<desktop::Tray> tray_icon;  // the icon "tray" with its menu
  RgbaImage default_image;                   // the tray's own picture, to go back to after a holiday icon
  WakeSignal wake;
  // The picture the state mark is drawn on; starts as a copy of default_image. Lock order:
  // drawn_state_mutex before base_image_mutex.
  std::mutex base_image_mutex;
  RgbaImage base_image;
  std::mutex drawn_state_mutex;
  std::uint8_t drawn_state = kNoTrayStateDrawn;
  std::uint64_t drawn_serial = 0;  // counts the pictures drawn; guarded by drawn_state_mutex
  // The pictures go to the tray one thread at a time, newest last: a picture drawn while another
  // thread hands one over waits here and that thread hands it over next; an older one than the
  // newest taken is dropped. Guarded by shown_mutex, which is never held while the tray is called.
  std::mutex shown_mutex;
  std::optional<TrayPicture> next_picture;
  std::uint64_t newest_serial = 0;  // of the newest picture taken for the tray
  bool handing_over = false;        // a thread is calling the tray with pictures
  std::atomic<bool> update_inserted{false};  // the update entry is in the menu
  Guarded<std::optional<bool>> pause_state;  // the fetch pause as the back end last said; empty at start
  std::atomic<bool> pause_busy{false};       // a pause toggle runs
  // The sources of the status and resources lines as last set; lines_mutex is held while a line
  // is set and drawn, so the line shown is always the one whose source is kept.
  std::mutex lines_mutex;
  TrayText status_line;
  TrayText resources_line;
};

// The tray menu as it is made: version line (not translated, disabled), "Запускаю…",
// "Считаю ресурсы…" (both disabled), separator, "Пауза забора" (disabled), "Открыть Pelikord",
// "Настройки…", separator, "Выйти"; texts in the current UI language.
std::vector<desktop::MenuEntry> tray_menu_entries(std::string_view version);
// The update entry, made with the menu but kept out of it: "Доступна новая версия — подробнее".
desktop::MenuEntry tray_update_entry();

// Builds the tray: the menu above, the icon "tray" with our picture and the tooltip "Pelikord";
// clicks on the menu go to on_menu_event and the icon's events to on_tray_icon_event (each holding
// only a weak share of Core). Hidden at once when `menubarIcon` is off. Stores nothing: the caller
// puts the result into core.menus->tray. The error is the toolkit's.
std::expected<std::shared_ptr<TrayHandles>, std::string> build_tray(
    const SharedCore& core, const desktop::TrayMaker& make_tray = desktop::make_tray);

// Another share of the tray handles, or null before the tray exists; the lock is held only while
// the share is taken, so callers work on the tray without it.
std::shared_ptr<TrayHandles> tray_handles(const Core& core);

// Draws the status line (kTrayStatusItem) or the resources line (kTrayResourcesItem) from the
// source and keeps the source for retitle_tray.
void set_tray_line(TrayHandles& tray, std::string_view id, TrayText text);

// set_tray_line of the status line and of the resources line, when the tray exists.
void set_tray_status(Core& core, TrayText text);
void set_tray_resources(Core& core, TrayText text);

// With a version: the update entry reads "Доступна версия {v} — подробнее", is enabled, and is put
// into the menu at kTrayUpdatePosition once. Without one: the entry leaves the menu (once).
void set_tray_update_offer(Core& core, const std::optional<std::string>& version);

// Shows install progress on the update entry (its text, disabled); it does not put the entry in.
void set_tray_update_progress(Core& core, std::string_view text);

// Shows or hides the tray icon; the menu stays built.
void set_tray_visible(Core& core, bool visible);

// A refresh of the resources line (backend::request_resources_refresh, at most one at a time), its
// line shown on the tray's item `resources`; returns at once.
void refresh_tray_resources(const SharedCore& core);

// The icon's event handler: a click or the pointer entering the icon asks for a resources refresh;
// nothing else happens (no tray event opens the window).
void on_tray_icon_event(const SharedCore& core, desktop::TrayIconEvent event);

// A click on "Пауза забора": when the tray exists and no toggle runs (pause_busy taken by
// exchange), disables the item and starts toggle_fetch_pause on a thread of its own, asking for
// pause on, unless the back end last said it is paused (then off).
void toggle_pause_from_tray(const SharedCore& core);

// After a change of the UI language, at once: "Открыть Pelikord", "Настройки…", "Выйти", the pause
// item from pause_state ("Продолжить забор" when paused, else "Пауза забора"), the status and
// resources lines from their sources and, while no update is offered, the generic update text,
// all in the new language; the mark drawn last is drawn again with its tooltip in that language.
void retitle_tray(Core& core);

// A checksum of the tray's base picture (before any state mark): 64-bit FNV-1a over its RGBA bytes,
// as 16 lowercase hexadecimal digits. Logged in isolated runs.
std::string tray_icon_fingerprint(TrayHandles& tray);
std::string fnv1a64_hex(const std::vector<std::uint8_t>& bytes);

}  // namespace pk::shell
