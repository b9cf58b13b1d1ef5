// The install at quit: the first step of the quit thread, which installs the pre-downloaded
// update as the user leaves, before the thread stops the back end and lets the program exit.
#pragma once

#include <functional>
#include <string_view>

#include "core/prefs.h"
#include "updates/update_state.h"

namespace pk::updates {

struct QuitInstallContext {
  PrefsStore* prefs = nullptr;                 // required: updates.install, updateFailures, skippedVersion
  std::function<bool()> system_shutting_down;  // an installer started now would be killed half-way
  std::function<void()> stop_backend;          // returns once every back-end child has ended
  std::function<void(std::string_view)> log;
};

// With updates.install on, updateFailures below 2, the system not shutting down and no install
// running (installing taken, and never given back: the process ends): takes the pending release
// and the pre-downloaded installer out (the slot is empty afterwards), and when the installer is
// of exactly that version, the version is not skippedVersion and its installer did not fail a
// signature check before (installer_rejected), stops the back end and starts it.
// Logs "update: поставлено при выходе {v}" and sets updateFailures to 0, or logs
// "update: при выходе не поставилось: {e}" and adds one. Either way the quit goes on; nothing is
// restarted.
void install_at_quit(UpdateState& state, const QuitInstallContext& context);

}  // namespace pk::updates
