// For the shell's tests: the shared state as the setup step builds it (a back end on port 4123 in a
// temporary data directory, a recording main window, notifier, launcher badge and message dialogs, the
// preferences), optionally with the tray built on a recording tray, and the lines of desktop.log.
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

#include "shell/core.h"
#include "backend/backend.h"
#include "core/log.h"
#include "platform/testing/temp_dir.h"
#include "desktop/recording_main_window.h"
#include "desktop/recording_message_dialogs.h"
#include "desktop/recording_launcher_badge.h"
#include "desktop/recording_notifier.h"
#include "desktop/recording_tray.h"
#include "platform/testing/wait.h"
#include "shell/menu.h"
#include "shell/tray.h"
#include "updates/testing/fake_updater.h"
#include "updates/update_state.h"

namespace pk::shell::testing {

using Calls = std::vector<std::string>;

using pk::testing::wait_until;

struct ShellSandbox {
  // Without a back end given, one on port 4123 with the sandbox's folder as data directory.
  // `isolated`: Core as an isolated run's (the data-directory override set).
  explicit ShellSandbox(Prefs prefs = default_prefs(), desktop::Application* app = nullptr,
                        std::shared_ptr<backend::Backend> backend = nullptr,
                        std::shared_ptr<updates::UpdateState> update_state = nullptr,
                        std::shared_ptr<backend::ResourceMonitor> monitor = nullptr, bool isolated = false) {
    std::filesystem::create_directory(tmp.path() / "log");
    if (!backend) {
      backend = std::make_shared<backend::Backend>();
      backend->address = std::make_shared<backend::BackendAddress>(4123);
      backend->layout = DataLayout(tmp.path());
      backend->log = make_log(backend->layout);
    }
    data_dir = backend->layout.root();
    core = std::make_shared<Core>(CoreParts{
        .app = app,
        .main_window = window,
        .layout = backend->layout,
        .log = backend->log,
        .backend = backend,
        .prefs_store = PrefsStore(tmp.path() / "app-prefs.json", PrefsFile{.prefs = std::move(prefs)}),
        .monitor = std::move(monitor),
        .update_state = std::move(update_state),
        .notifier = notifier,
        .launcher_badge = badge,
        .message_dialogs = dialogs,
        .isolated = isolated,
    });
  }

  // Builds the tray on a recording tray and stores it as the setup step does.
  desktop::RecordingTray& with_tray() {
    auto built = build_tray(core, desktop::make_recording_tray(&tray));
    EXPECT_TRUE(built.has_value());
    if (built) core->menus->tray.set(*built);
    tray->take_calls();
    return *tray;
  }
  std::shared_ptr<TrayHandles> handles() const { return tray_handles(*core); }

  // desktop.log without the time stamps.
  Calls log_lines() const {
    Calls out;
    const std::filesystem::path file = data_dir / "log" / "desktop.log";
    if (!std::filesystem::exists(file)) return out;
    std::istringstream in(pk::testing::read_text(file));
    for (std::string line; std::getline(in, line);) out.push_back(line.substr(line.find(' ') + 1));
    return out;
  }

  pk::testing::TempDir tmp{"pk-shell-test"};
  std::filesystem::path data_dir;
  std::shared_ptr<desktop::RecordingMainWindow> window = std::make_shared<desktop::RecordingMainWindow>();
  std::shared_ptr<desktop::RecordingNotifier> notifier = std::make_shared<desktop::RecordingNotifier>();
  std::shared_ptr<desktop::RecordingLauncherBadge> badge = std::make_shared<desktop::RecordingLauncherBadge>();
  std::shared_ptr<desktop::RecordingMessageDialogs> dialogs = std::make_shared<desktop::RecordingMessageDialogs>();
  SharedCore core;
  std::shared_ptr<desktop::RecordingTray> tray;
};

// Automatic installation on: with arm_install_at_quit, the install at quit hands the installer over.
inline Prefs install_at_quit_prefs() {
  Prefs prefs = default_prefs();
  prefs.updates_install = true;
  return prefs;
}

// The release of `version` pending, with its installer downloaded ahead.
inline void arm_install_at_quit(updates::UpdateState& state, const std::string& version) {
  state.pending_release.set(updates::Release{.version = version, .url = "https://updates.pelikord.example/f/p"});
  state.predownloaded.set(updates::testing::held_installer(version, "installer"));
}

}  // namespace pk::shell::testing
