// Folders that only this user may enter, in shared places (the temporary folder, the runtime
// folder), and files written into them so that nobody else can plant a link or a file in the way.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/known_folders.h"

namespace pk::platform {

// Creates the folder with mode 0700 when it is missing (its parent must exist). The error when what
// stands at the path is not a real folder (a link is refused, not followed), belongs to another
// user, or may be entered or read by anyone else.
std::expected<void, std::string> ensure_private_folder(const std::filesystem::path& folder);

// The private folder `name` of this user in a shared place: <$XDG_RUNTIME_DIR>/<name> when that
// variable holds an absolute path, else <name>-<uid> in $TMPDIR (absolute) or /tmp; made and checked
// by ensure_private_folder.
std::expected<std::filesystem::path, std::string> user_private_folder(std::string_view name, const EnvLookup& env);

// Writes the bytes as the file `name` in the folder, after ensure_private_folder: first to a new
// sibling created exclusively (mode 0600, never through a link), which is then renamed over the
// name, replacing an earlier file. The folder is opened once, without following a link, and checked
// again on that descriptor, so a folder swapped after the check is not written into. The name is a
// single path component. The system's error text on failure (nothing is left behind but the folder).
std::expected<std::filesystem::path, std::string> replace_file_in_private_folder(const std::filesystem::path& folder,
                                                                                 std::string_view name,
                                                                                 std::string_view bytes);

}  // namespace pk::platform
