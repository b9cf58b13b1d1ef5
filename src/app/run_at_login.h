// Run at login for this program: the one autostart entry the setup step and the settings command
// write, the live state the pages are shown, and the settings as the pages see them.
#pragma once

#include <expected>
#include <string>

#include "shell/core.h"
#include "platform/autostart.h"

namespace pk::app {

// The entry: the executable with the launch argument --hidden.
const platform::AutostartEntry& autostart_entry();

// Writes (on) or removes (off) the entry for the running executable in the user's XDG folders; the
// error text when the folders, the executable or the file system refuse.
std::expected<void, std::string> set_run_at_login(bool on);

// Whether the entry is in place and switched on; the error when that cannot be read.
std::expected<bool, std::string> run_at_login_enabled();

// The settings as the pages see them: prefs_snapshot, and outside an isolated run `autostart`
// replaced by the live state of the entry (the stored value when that cannot be read). The stored
// record is not changed.
Prefs prefs_for_ui(const shell::Core& core);

}  // namespace pk::app
