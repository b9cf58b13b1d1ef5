// The application menu ("Файл", "Вид", "Справка" in the main window's menu bar) and the one
// handler of the items of every menu, the menu bar's and the tray's. Most items open a page of the
// back end in the main window; search and reload act on the page shown; one item checks for
// updates and one quits.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/core.h"
#include "core/guarded.h"
#include "desktop/menu_bar.h"

namespace pk::shell {

struct TrayHandles;  // shell/tray.h

// The two menus as the setup step stores them once built, kept in Core.menus: each empty (null)
// until then.
struct MenuSlots {
  // The main window's menu bar; a change of language builds its menus again.
  Guarded<std::shared_ptr<desktop::MenuBar>> menu_bar;
  // The tray with its menu; read through tray_handles (shell/tray.h).
  Guarded<std::shared_ptr<TrayHandles>> tray;
};

// Run in the main window by the item `search`: a page with a search field (id "search") gets the
// page's own search shortcut (k with the meta key); any other page goes to the start page.
inline constexpr std::string_view kSearchScript =
    "(function(){if(document.getElementById('search')){document.dispatchEvent(new "
    "KeyboardEvent('keydown',{key:'k',metaKey:true,bubbles:true,cancelable:true}));}else{location.href='/';}})();";
// Run by the item `reload`.
inline constexpr std::string_view kReloadScript = "location.reload();";

// The three menus with their items, texts in the current UI language, and accelerators.
std::vector<desktop::MenuEntry> app_menu_entries();

// The in-app route an item id opens, for the ids of both menus that open one; nothing otherwise.
std::optional<std::string_view> menu_route(std::string_view id);

// Builds the application menu in the current UI language and sets it on the menu bar, replacing
// the one there; its items go to on_menu_event (holding a weak share of Core). On an error the
// menu bar keeps what it had.
std::expected<void, std::string> build_app_menu(const SharedCore& core, desktop::MenuBar& bar);

// The handler of every menu item, by its exact id: routes through open_route; `search` and
// `reload` through run_script_in_main; `quit` through request_quit; `open` through
// show_main_window; `check_updates` starts check_updates_from_menu with Core's message dialogs on
// the task pool; `pause` the tray's pause toggle; `report`, while the back end is not ready,
// open_log_folder on the pool for blocking work instead of its route. Any other id does nothing. Main thread;
// never blocks.
void on_menu_event(const SharedCore& core, std::string_view id);

// After a change of the UI language: the application menu built again (an error is dropped and
// the old menu stays) and the tray's texts retitled (retitle_tray).
void rebuild_menus_for_language(const SharedCore& core, desktop::MenuBar& bar);

// The folder `log` of the data directory in the file manager (the help menu's report item while
// the back end is not ready, so the user has something to send); a failure to start anything is
// logged. Waits a moment for the launcher: run it on the pool for blocking work, where it holds
// no worker that the update commands and the menu's check need.
void open_log_folder(const Core& core);

}  // namespace pk::shell
