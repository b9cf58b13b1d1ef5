// Work that the menus, the tray and the quit hand to parts of the program built elsewhere (the
// update check, the pause command, the resources line, the install at quit). The process fills
// them in once and hands them to build_app_menu and build_tray, whose handlers keep a copy; a hook
// left empty does nothing (the pause item then stays as it is, the quit goes straight to stopping
// the back end).
#pragma once

#include <functional>
#include <memory>

#include "state/core.h"

namespace pk::shell {

struct TrayHandles;

struct ShellHooks {
  // "Проверить обновления…" of the Help menu: the manual update check, run on the task pool.
  std::function<void(const state::SharedCore&)> check_updates_from_menu;
  // The body of the pause toggle's thread, given the state to ask for (true: pause): runs the back
  // end's pause command, shows the result on the item `pause`, clears pause_busy and wakes the
  // status loop.
  std::function<void(const state::SharedCore&, const std::shared_ptr<TrayHandles>&, bool pause)> toggle_fetch_pause;
  // The tray menu is about to open: refresh the resources line (at most one refresh at a time).
  std::function<void(const state::SharedCore&)> request_resources_refresh;
  // The install at quit, run first on the quit thread; when it installs, it stops the back end
  // itself before the installer takes over.
  std::function<void(const state::SharedCore&)> install_at_quit;
  // "Сообщить о проблеме" while the back end is not ready (its report page cannot open): the
  // folder with the logs in the file manager, so the user has something to send.
  std::function<void(const state::SharedCore&)> open_log_folder;
};

}  // namespace pk::shell
