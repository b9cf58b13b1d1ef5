// The nightly update loop: a cycle a minute on its own thread. It checks for updates at its start
// and then every 6 hours, at once when the back end's update-hint.json names a newer version, and
// from 02:00 to 04:59 local time installs the pre-downloaded installer while automatic
// installation is on, earlier installs have not failed twice, the back end is idle and the main
// window is not shown.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/prefs.h"
#include "platform/wake.h"
#include "updates/update_clock.h"
#include "updates/update_state.h"

namespace pk::updates {

struct NightlyContext {
  UpdateClock clock;
  PrefsStore* prefs = nullptr;                 // required: updates.check, updates.install, updateFailures
  std::string running_version;                 // the program's own version
  std::filesystem::path hint_file;             // update-hint.json in the data directory
  std::function<bool()> shutting_down;         // the back end is being stopped: the loop ends
  platform::Wake* wake = nullptr;              // required: notified when shutting_down turns true
  std::function<bool()> system_shutting_down;  // an installer started now would be killed half-way
  // The back end's last status has nothing pending and no fetch running (no status yet: false).
  std::function<bool()> backend_idle;
  std::function<bool()> window_visible;  // the main window is shown (a failed query: false)
  std::function<std::expected<UpdateStatus, std::string>()> check;   // the update check
  std::function<std::expected<void, std::string>()> install;         // download_and_install_update
  std::function<void(std::string_view)> log;
};

// What the loop keeps from one cycle to the next.
struct NightlyLoopState {
  std::chrono::steady_clock::time_point next_check_at;
  std::optional<std::string> last_hint_version;
};

// The hint file's "version" string: nothing when the text is not UTF-8, not JSON, not an object
// or has no string member "version".
std::optional<std::string> hint_version(std::string_view text);

// Whether the night install may run now, its conditions tested in order: updates.install on,
// updateFailures below 2, no install running, local minute 120 to 299, a pre-downloaded installer
// of exactly the pending release's version, that version not the skipped one, the back end idle, the window not shown, and the system not shutting down.
bool night_install_due(UpdateState& state, const NightlyContext& context);

// One cycle without its wait: the hint, the check when due, the night install.
void nightly_update_cycle(UpdateState& state, NightlyLoopState& loop, const NightlyContext& context);

// Cycles until shutting_down is seen (at each cycle's start, and its 60 s wait after each cycle
// ends at once when the wake brings it); the first cycle checks at once.
void nightly_update_loop(UpdateState& state, const NightlyContext& context);

}  // namespace pk::updates
