#include "core/data_layout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pk {
namespace {

// The back end's children and the tests read these files by name: every path is spelled out here
// by hand, so a renamed constant or a path built from the wrong one fails.
TEST(DataLayout, EveryPathOfTheDataFolder) {
  const DataLayout layout(std::filesystem::path("/d"));
  struct Case {
    std::filesystem::path got;
    const char* want;
  };
  const std::vector<Case> cases = {
      {layout.root(), "/d"},
      {layout.log_folder(), "/d/log"},
      {layout.shell_log(), "/d/log/desktop.log"},
      {layout.child_log("serve"), "/d/log/serve.log"},
      {layout.child_log("app_launch"), "/d/log/app_launch.log"},
      {layout.crash_flag(), "/d/crash.flag"},
      {layout.worker_stop(), "/d/worker.stop"},
      {layout.children_pid(), "/d/children.pid"},
      {layout.open_after_restart(), "/d/open-after-restart.txt"},
      {layout.prefs(), "/d/app-prefs.json"},
      {layout.restored_prefs(), "/d/app-prefs.restored.json"},
      {unreadable_prefs_path(layout.prefs()), "/d/app-prefs.json.unreadable"},
      {layout.webview_folder(), "/d/webview"},
      {layout.schema_marker(), "/d/schema.ok"},
      {layout.relay_test(), "/d/relay-test.txt"},
      {layout.system_json(), "/d/system.json"},
      {layout.ollama_folder(), "/d/ollama"},
      {layout.ollama_manifest(), "/d/ollama/current.json"},
      {layout.ollama_models(), "/d/ollama-models"},
      {layout.themes_folder(), "/d/themes"},
      {layout.database(), "/d/pelikord.sqlite"},
      {layout.data_lock(), "/d/pelikord.lock"},
      {layout.data_marker(), "/d/.pelikord"},
      {layout.window_state(), "/d/window-state.json"},
      {layout.update_hint(), "/d/update-hint.json"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, std::filesystem::path(c.want)) << c.want;
}

}  // namespace
}  // namespace pk
