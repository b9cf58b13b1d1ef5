// The data folder's layout: the name of every file and folder that the shell and its back end
// keep in the data directory (core/data_dir.h settles which folder that is). The back end's
// children find the same names there, so none of them may change.
//
// DataLayout is the one place that joins these names to a data folder: every part that reads or
// writes a file of the data folder asks the layout for its path. The names themselves stay below
// for the texts that name a file (a log line "worker.stop: …") and for the window state's other
// home outside the data folder.
#pragma once

#include <filesystem>
#include <string_view>

namespace pk {

// The folder of the logs: desktop.log (the shell's), <tag>.log for each back-end child.
inline constexpr const char* kLogFolder = "log";
inline constexpr const char* kShellLogFile = "desktop.log";
inline constexpr const char* kLogFileSuffix = ".log";

// Written by a panic; the next start reports the crash and removes it.
inline constexpr const char* kCrashFlagFile = "crash.flag";
// Asks the back end's worker to stop at its next step; removed before the worker starts.
inline constexpr const char* kWorkerStopFile = "worker.stop";
// The back-end children that run now, as other processes see them.
inline constexpr const char* kChildrenPidFile = "children.pid";
// The route to open after a restart the page asked for.
inline constexpr const char* kOpenAfterRestartFile = "open-after-restart.txt";
// The preferences; a restored copy, which replaces them at the next start; the suffix of the name
// an unreadable preferences file is moved to.
inline constexpr const char* kPrefsFile = "app-prefs.json";
inline constexpr const char* kRestoredPrefsFile = "app-prefs.restored.json";
inline constexpr const char* kUnreadablePrefsSuffix = ".unreadable";
// The web view's cookies and cache (normal runs only).
inline constexpr const char* kWebViewFolder = "webview";
// The migrations fingerprint of the database as last migrated.
inline constexpr const char* kSchemaMarkerFile = "schema.ok";
// The relay value of an isolated run, for the tests that drive it.
inline constexpr const char* kRelayTestFile = "relay-test.txt";
// The resource figures the back end's pages show.
inline constexpr const char* kSystemJsonFile = "system.json";
// The model server's folder and the manifest of the installed one (its `exe`).
inline constexpr const char* kOllamaFolder = "ollama";
inline constexpr const char* kOllamaManifestFile = "current.json";
inline constexpr const char* kOllamaModelsFolder = "ollama-models";
// The back end's holiday themes, with their icons.
inline constexpr const char* kThemesFolder = "themes";
// The back end's database.
inline constexpr const char* kDatabaseFile = "pelikord.sqlite";
// The file whose lock the running program holds, so that one data directory has one program.
inline constexpr const char* kDataLockFile = "pelikord.lock";
// The marker of a `data` folder that belongs to the program next to it.
inline constexpr const char* kDataMarkerFile = ".pelikord";
// The window's size and place, in an isolated run only (a normal run keeps it with the user's
// configuration).
inline constexpr const char* kWindowStateFile = "window-state.json";
// What the back end last told about an update, for its pages.
inline constexpr const char* kUpdateHintFile = "update-hint.json";

// The paths of one data folder, a plain value made from the folder's path. A default-made layout
// has an empty root (every path relative); only records filled in after they are made start so.
class DataLayout {
 public:
  DataLayout() = default;
  explicit DataLayout(std::filesystem::path root) : root_(std::move(root)) {}

  // The data folder itself.
  const std::filesystem::path& root() const { return root_; }

  std::filesystem::path log_folder() const;                      // log
  std::filesystem::path shell_log() const;                       // log/desktop.log
  std::filesystem::path child_log(std::string_view tag) const;   // log/<tag>.log
  std::filesystem::path crash_flag() const;                      // crash.flag
  std::filesystem::path worker_stop() const;                     // worker.stop
  std::filesystem::path children_pid() const;                    // children.pid
  std::filesystem::path open_after_restart() const;              // open-after-restart.txt
  std::filesystem::path prefs() const;                           // app-prefs.json
  std::filesystem::path restored_prefs() const;                  // app-prefs.restored.json
  std::filesystem::path webview_folder() const;                  // webview
  std::filesystem::path schema_marker() const;                   // schema.ok
  std::filesystem::path relay_test() const;                      // relay-test.txt
  std::filesystem::path system_json() const;                     // system.json
  std::filesystem::path ollama_folder() const;                   // ollama
  std::filesystem::path ollama_manifest() const;                 // ollama/current.json
  std::filesystem::path ollama_models() const;                   // ollama-models
  std::filesystem::path themes_folder() const;                   // themes
  std::filesystem::path database() const;                        // pelikord.sqlite
  std::filesystem::path data_lock() const;                       // pelikord.lock
  std::filesystem::path data_marker() const;                     // .pelikord
  std::filesystem::path window_state() const;                    // window-state.json
  std::filesystem::path update_hint() const;                     // update-hint.json

  bool operator==(const DataLayout&) const = default;

 private:
  std::filesystem::path root_;
};

// The name an unreadable preferences file is moved to: its own name with ".unreadable" appended
// (app-prefs.json → app-prefs.json.unreadable), beside it.
std::filesystem::path unreadable_prefs_path(const std::filesystem::path& prefs_path);

}  // namespace pk
