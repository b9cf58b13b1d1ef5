/*
 * Joins fixed names to the root on each call: nothing is cached and the disk isn't touched, so a
 * returned path doesn't tell whether anything exists there. Paths inside a subfolder go through
 * that folder's own method, so they follow it if its name changes.
 */
#include "core/data_layout.h"

#include <string>

namespace pk {

using std::filesystem::path;

path DataLayout::log_folder() const { return root_ / kLogFolder; }
path DataLayout::shell_log() const { return log_folder() / kShellLogFile; }
// The suffix is added to the tag before the join, because a join puts a separator in between:
// "serve" must give log/serve.log, not log/serve/.log.
path DataLayout::child_log(std::string_view tag) const { return log_folder() / (std::string(tag) + kLogFileSuffix); }
path DataLayout::crash_flag() const { return root_ / kCrashFlagFile; }
path DataLayout::worker_stop() const { return root_ / kWorkerStopFile; }
path DataLayout::children_pid() const { return root_ / kChildrenPidFile; }
path DataLayout::open_after_restart() const { return root_ / kOpenAfterRestartFile; }
path DataLayout::prefs() const { return root_ / kPrefsFile; }
path DataLayout::restored_prefs() const { return root_ / kRestoredPrefsFile; }
path DataLayout::webview_folder() const { return root_ / kWebViewFolder; }
path DataLayout::schema_marker() const { return root_ / kSchemaMarkerFile; }
path DataLayout::relay_test() const { return root_ / kRelayTestFile; }
path DataLayout::system_json() const { return root_ / kSystemJsonFile; }
path DataLayout::ollama_folder() const { return root_ / kOllamaFolder; }
path DataLayout::ollama_manifest() const { return ollama_folder() / kOllamaManifestFile; }
// Starts from the root, not from ollama_folder(): the models lie beside that folder, not in it.
path DataLayout::ollama_models() const { return root_ / kOllamaModelsFolder; }
path DataLayout::themes_folder() const { return root_ / kThemesFolder; }
path DataLayout::database() const { return root_ / kDatabaseFile; }
path DataLayout::data_lock() const { return root_ / kDataLockFile; }
path DataLayout::data_marker() const { return root_ / kDataMarkerFile; }
path DataLayout::window_state() const { return root_ / kWindowStateFile; }
path DataLayout::update_hint() const { return root_ / kUpdateHintFile; }

path unreadable_prefs_path(const path& prefs_path) {
  path out = prefs_path;
  // += appends the bare text, while / would name a child of the file.
  out += kUnreadablePrefsSuffix;
  return out;
}

}  // namespace pk
