// The data directory: the one folder that holds everything the shell and its back end keep between
// runs (preferences, logs, the crash marker, the web view's data, the database, exchange files).
//
// It is settled once at start, in this order:
//   1. the override PELIKORD_DESKTOP_DATA_DIR (an isolated run), made absolute against the working
//      folder when it is read, because the back-end children run in another working folder;
//   2. the folder `data` next to the executable, when it carries the marker `.pelikord`, is empty
//      or does not exist yet (it is then created and marked); the data of an earlier installation
//      in the per-user folder moves into it once;
//   3. the per-user folder: $XDG_DATA_HOME (default ~/.local/share) joined with the identifier.
// Two checks then refuse folders that belong to an installation of another kind, and the folder
// `log` is created inside it.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/known_folders.h"

namespace pk {

inline constexpr const char* kDataDirOverrideVariable = "PELIKORD_DESKTOP_DATA_DIR";
// The exact content of the marker of a `data` folder that belongs to the program next to it.
inline constexpr std::string_view kDataMarkerText = "Pelikord: data of the app installed next to this folder\n";
// ollama/current.json names one executable; a larger file is not one of ours.
inline constexpr std::size_t kMaxOllamaManifestBytes = 64 * 1024;

// What the choice of the data directory depends on, passed in so that it runs on any folders.
struct DataDirPlaces {
  std::optional<std::filesystem::path> exe_dir;  // the folder of the running executable, if known
  platform::EnvLookup env;                       // the override, HOME and the XDG variables
  std::filesystem::path working_dir;             // against which a relative override is made absolute
  std::string identifier;                        // the program's identifier: the per-user folders' name
};

// The places of a process whose executable lies at `executable`. When that path could not be read
// no `data` folder is looked for (the working folder never stands in for the program's folder), so
// the per-user folder is used.
DataDirPlaces data_dir_places(const std::optional<std::filesystem::path>& executable, platform::EnvLookup env,
                              std::filesystem::path working_dir, std::string identifier);
// The places of this process: its executable, environment and working folder.
DataDirPlaces process_data_dir_places(std::string identifier);

struct DataDir {
  std::filesystem::path path;
  bool no_database_yet = true;  // the file metadata of pelikord.sqlite could not be read
};

// The override folder, absolute (a relative value joined to working_dir); nothing when the
// variable is unset or empty. A run with an override is an isolated run.
std::optional<std::filesystem::path> data_dir_override(const platform::EnvLookup& env,
                                                       const std::filesystem::path& working_dir);
// The same for this process.
std::optional<std::filesystem::path> data_dir_override();

// The per-user data folder of the program ($XDG_DATA_HOME/<identifier>) and its local (cache)
// folder ($XDG_CACHE_HOME/<identifier>); neither is created here.
std::expected<std::filesystem::path, std::string> user_app_data_dir(const platform::EnvLookup& env,
                                                                    const std::string& identifier);
std::expected<std::filesystem::path, std::string> user_app_cache_dir(const platform::EnvLookup& env,
                                                                     const std::string& identifier);

// Why no data directory was settled: the reason, and the folder it concerns when a folder was
// chosen but cannot be used (its `log` folder cannot be made: the reason is the system's text). The
// two refusals name their folder in the reason; a per-user folder that cannot be found has none.
struct DataDirError {
  std::string reason;
  std::optional<std::filesystem::path> folder;
};

// Settles the data directory as the header comment says and creates its `log` folder. The error is
// one of the two refusals, a failed `log` creation, or why the per-user folder could not be found;
// the setup step fails with it.
std::expected<DataDir, DataDirError> resolve_data_dir(const DataDirPlaces& places);

enum class MoveResult {
  kDataFolderUsed,  // nothing to move, or the move succeeded: the `data` folder is used
  kCopyFailed,      // the copy failed: this run uses the per-user folder
};

// Moves the data of an earlier installation from the per-user folder into the (marked) `data`
// folder: only when the per-user folder holds pelikord.sqlite and the `data` folder does not, and
// never when the `data` folder lies inside a per-user folder (the copy would recurse into itself
// and the clean-up would delete the program). After a full copy the manifest of the model server
// is rebased and the per-user folders are removed. After a failed copy the pelikord.sqlite that
// this move put into the `data` folder is removed again, so that the next start tries the move
// again instead of adopting a partial copy; nothing else is undone.
MoveResult move_old_data(const std::filesystem::path& data_folder, const platform::EnvLookup& env,
                         const std::string& identifier);

// Copies a folder tree, entries in name order. Folders are entered; everything else is copied as
// the regular file it is or names through a link (a link to a folder, a pipe or a socket fails the
// copy). Existing files are replaced; the first error is returned and nothing copied before it is
// undone.
std::expected<void, std::string> copy_dir_recursive(const std::filesystem::path& from, const std::filesystem::path& to);

// After a move: when `exe` of ollama/current.json in new_dir is a path inside old_dir, points it to
// the same place inside new_dir and rewrites the file as compact JSON (members in name order).
// Every failure leaves the file as it was.
void rebase_ollama_manifest(const std::filesystem::path& old_dir, const std::filesystem::path& new_dir);

// Two rules for the paths other systems hand the program: this desktop never produces either form,
// and they stay so that a port to those systems settles and keeps its data folder the same way.

// Drops a Windows long-path prefix in front of a drive letter ("\\?\C:\x" → "C:\x"); every other
// path, the network form "\\?\UNC\..." included, comes back unchanged.
std::filesystem::path strip_verbatim_prefix(const std::filesystem::path& path);

// False for an executable run from a mounted image or a translocated copy ("/Volumes/...", any
// path containing "/AppTranslocation/"), where a run-at-login entry would not last.
bool is_permanent_location(const std::filesystem::path& exe_path);

// `rest` when `inner` is `outer` followed by the components of `rest`, compared component by
// component (empty and "." components ignored); nothing otherwise.
std::optional<std::filesystem::path> path_below(const std::filesystem::path& inner, const std::filesystem::path& outer);

}  // namespace pk
