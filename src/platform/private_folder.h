// Private folders of this process (mode 0700) for files that other programs of the user read, such
// as the tray icon's pictures. The name carries the process id, so that folders left behind by a
// process that ended without cleaning up (a crash, a kill) can be told apart and removed.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace pk::platform {

// The folder such files go in: $XDG_RUNTIME_DIR when set (emptied by the system at log-out), else
// the temporary folder.
std::filesystem::path private_folder_base();

// A folder of a fixed name for this user alone: created with mode 0700 when missing, refused when
// it is a link, another user's, or open to others. The error text names the folder.
std::expected<void, std::string> ensure_private_folder(const std::filesystem::path& folder);

// Makes a new folder "<prefix><pid>-XXXXXX" (random suffix, mode 0700) in base; the error names base.
std::expected<std::filesystem::path, std::string> make_private_folder(const std::filesystem::path& base,
                                                                    std::string_view prefix);

// Removes every folder "<prefix><pid>-…" in base that this user owns and whose process no longer
// exists; links and other users' folders are left alone.
void remove_stale_private_folders(const std::filesystem::path& base, std::string_view prefix);

}  // namespace pk::platform
