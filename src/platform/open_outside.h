// Handing a web or mail address, a file or a folder to the desktop: the user's default program
// for it opens it (the browser, the mail program, the file manager, the calendar).
#pragma once

#include <optional>
#include <string>

namespace pk::platform {

// An absolute path of an existing folder (links followed) goes to the desktop's file manager
// (show_folder_in_file_manager) when one owns its name on the session bus. Anything else, and a
// folder while no file manager answers, starts "xdg-open" (found on PATH) with the target as its
// one argument, without a shell, and returns without waiting for it (it is reaped in the
// background). Nothing on success, else the error of starting it.
std::optional<std::string> open_outside(const std::string& target);

}  // namespace pk::platform
