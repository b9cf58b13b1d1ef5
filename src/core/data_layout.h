// The data folder's layout: the name of every file and folder that the shell and its back end
// keep in the data directory (core/data_dir.h settles which folder that is). The back end's
// children find the same names there, so none of them may change.
#pragma once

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

}  // namespace pk
