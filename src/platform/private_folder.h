// Folders that only this user may enter, in shared places (the runtime folder, the temporary
// folder): the private folders of this process (mode 0700) for files that other programs of the
// user read, such as the tray icon's pictures, and named private folders with files written into
// them so that nobody else can plant a link or a file in the way.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/known_folders.h"
#include "platform/unique_fd.h"

namespace pk::platform {

// The folder such files go in: the process's runtime folder (known_folders.h runtime_dir), else its
// temporary folder (temp_dir).
std::filesystem::path private_folder_base();

// Makes a new folder "<prefix><pid>-XXXXXX" (random suffix, mode 0700) in base; the error names base.
// The process holds the folder's lock (a lock on the folder itself) from before the call returns
// until remove_private_folder or its end, and so does every program started detached with the
// folder as its working folder (spawn_detached), as long as it runs: a folder left behind by
// processes that ended without cleaning up (a crash, a kill) is told apart by its free lock, in
// whatever pid namespace they ran.
std::expected<std::filesystem::path, std::string> make_private_folder(const std::filesystem::path& base,
                                                                    std::string_view prefix);

// A second descriptor (close-on-exec) of the lock of a folder this process made with
// make_private_folder and has not removed; an empty one for any other folder.
UniqueFd private_folder_lock(const std::filesystem::path& folder);

// Removes a folder made with make_private_folder, with everything in it, and lets go of its lock.
void remove_private_folder(const std::filesystem::path& folder);

// Removes every folder "<prefix><pid>-…" in base that this user owns, whose lock no process holds,
// and whose pid no process of this pid namespace has (a folder of another process is never
// removed, whatever namespace it runs in); links and other users' folders are left alone.
void remove_stale_private_folders(const std::filesystem::path& base, std::string_view prefix);

// Creates the folder with mode 0700 when it is missing (its parent must exist). The error when what
// stands at the path is not a real folder (a link is refused, not followed), belongs to another
// user, or may be entered or read by anyone else.
std::expected<void, std::string> ensure_private_folder(const std::filesystem::path& folder);

// The private folder `name` of this user in a shared place: <runtime_dir>/<name>, else
// <temp_dir>/<name>-<uid> (known_folders.h); made and checked by ensure_private_folder.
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
