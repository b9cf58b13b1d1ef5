// The application menu: a menu bar at the top of the main window, above the web view. MenuBar is
// the narrow interface the shell sets it through (a test uses RecordingMenuBar in its place);
// make_menu_bar makes the toolkit's one for a main window.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "desktop/main_window.h"
#include "desktop/menu_model.h"

namespace pk::desktop {

class MenuBar {
 public:
  virtual ~MenuBar() = default;

  // Replaces the whole menu bar by a new one made of these menus (each top-level entry a
  // submenu); the old one and its accelerators are dropped. Items are enabled as the entries say;
  // an accelerator whose text cannot be read leaves its item without one. Clicks and accelerator
  // presses call on_activate with the item's id on the main thread. On an error the menu bar in
  // place stays. From a thread other than the main thread the call waits for the main thread
  // (hold no lock while calling it there).
  virtual std::expected<void, std::string> set_menus(std::vector<MenuEntry> menus, MenuActivated on_activate) = 0;

  // The menus as last set (empty before the first set_menus); any thread.
  virtual std::vector<MenuEntry> menus() const = 0;
};

// The menu bar of a main window built by build_main_window: the window's web view moves into a
// vertical box below the (still empty) menu bar. One per window. Main thread; the error is the
// toolkit's (also for a MainWindow that is not the toolkit's).
std::expected<std::shared_ptr<MenuBar>, std::string> make_menu_bar(MainWindow& window);

}  // namespace pk::desktop
