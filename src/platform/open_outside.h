// Handing a web or mail address, a file or a folder to the desktop: the user's default program
// for it opens it (the browser, the mail program, the file manager, the calendar).
#pragma once

#include <chrono>
#include <expected>
#include <string>

namespace pk::platform {

// An absolute path of an existing folder (links followed) goes to the desktop's file manager
// (show_folder_in_file_manager) when the watch (watch_file_manager) has seen one own its name on
// the session bus. Anything else, and a folder while no file manager answers or no watch runs,
// starts "xdg-open" (found on PATH) with the target as its one argument, without a shell, in a
// process group of its own, and returns without waiting for it. It is reaped in the background,
// and so is every process it leaves that the shell adopts when its parent ends, in its group or
// not (keep_reaping_adopted). The error of starting it.
[[nodiscard]] std::expected<void, std::string> open_outside(const std::string& target);

// open_outside for a caller that can wait and must know whether anything opened: waits up to
// `wait` for "xdg-open" to end. One that ends with an exit code other than 0 or by a signal is a
// failure with its reason ("xdg-open: no program is set to open it (exit code 3)"); one still
// running then has taken the target and counts as a success. Blocks; never on the main thread.
[[nodiscard]] std::expected<void, std::string> open_outside_checked(const std::string& target,
                                                                    std::chrono::milliseconds wait);

// How long the program's callers wait for the launcher to say whether it found a program; one
// still running then has started it.
inline constexpr std::chrono::milliseconds kLauncherWait = std::chrono::seconds(3);

}  // namespace pk::platform
