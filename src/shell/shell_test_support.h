// For the shell's tests: the shared state as the setup step builds it (a back end on port 4123 in a
// temporary data directory, a recording main window and notifier, the preferences), optionally with the tray
// built on a recording tray, and the lines of desktop.log. The hooks are emptied again at the end.
// Test code only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "state/core.h"
#include "backend/backend.h"
#include "core/log.h"
#include "platform/testing/temp_dir.h"
#include "desktop/recording_main_window.h"
#include "desktop/recording_launcher_badge.h"
#include "desktop/recording_notifier.h"
#include "desktop/recording_tray.h"
#include "shell/hooks.h"
#include "shell/tray.h"
#include "updates/update_state.h"

namespace pk::shell::testing {

using Calls = std::vector<std::string>;

// Whether the condition comes true within the time (looked at every few milliseconds; no main loop).
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

struct ShellSandbox {
  // Without a back end given, one on port 4123 with the sandbox's folder as data directory.
  explicit ShellSandbox(Prefs prefs = default_prefs(), std::shared_ptr<desktop::Application> app = nullptr,
                        std::shared_ptr<backend::Backend> backend = nullptr,
                        std::shared_ptr<updates::UpdateState> update_state = nullptr) {
    std::filesystem::create_directory(tmp.path() / "log");
    if (!backend) {
      backend = std::make_shared<backend::Backend>();
      backend->port = 4123;
      backend->data_dir = tmp.path();
    }
    data_dir = backend->data_dir;
    core = std::make_shared<state::Core>(state::CoreParts{
        .app_handle = std::move(app),
        .main_window = window,
        .backend = backend,
        .prefs_store = PrefsStore(tmp.path() / "app-prefs.json", PrefsFile{.prefs = std::move(prefs)}),
        .update_state = std::move(update_state),
        .notifier = notifier,
        .launcher_badge = badge,
    });
  }

  // Builds the tray on a recording tray and stores it as the setup step does.
  desktop::RecordingTray& with_tray(const ShellHooks& hooks = {}) {
    auto built = build_tray(core, hooks, desktop::make_recording_tray(&tray));
    EXPECT_TRUE(built.has_value());
    if (built) core->tray_slot.set(*built);
    tray->take_calls();
    return *tray;
  }
  std::shared_ptr<TrayHandles> handles() const { return state::tray_handles(*core); }

  // desktop.log without the time stamps.
  Calls log_lines() const {
    Calls out;
    if (!std::filesystem::exists(log_file_path(data_dir))) return out;
    std::istringstream in(pk::testing::read_text(log_file_path(data_dir)));
    for (std::string line; std::getline(in, line);) out.push_back(line.substr(line.find(' ') + 1));
    return out;
  }

  pk::testing::TempDir tmp{"pk-shell-test"};
  std::filesystem::path data_dir;
  std::shared_ptr<desktop::RecordingMainWindow> window = std::make_shared<desktop::RecordingMainWindow>();
  std::shared_ptr<desktop::RecordingNotifier> notifier = std::make_shared<desktop::RecordingNotifier>();
  std::shared_ptr<desktop::RecordingLauncherBadge> badge = std::make_shared<desktop::RecordingLauncherBadge>();
  state::SharedCore core;
  std::shared_ptr<desktop::RecordingTray> tray;
};

}  // namespace pk::shell::testing
