// Download runs and the install flow.
//
// Two kinds of download share the progress figures of UpdateState: the download of an install and
// the pre-download. Each is a run with a number; only the newest run (download_run still holding
// its number) changes the figures, so a run that was overtaken changes nothing, its release of
// the figures at its end included.
//
// download_and_install_update is the one install flow (on demand and at night). It blocks for the
// whole exchange; what it does outside the update state comes in through InstallContext, so it
// runs the same with the shell's tray, back end and application or with recording fakes.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/prefs.h"
#include "updates/check.h"
#include "updates/update_state.h"

namespace pk::updates {

// A new run: done, total and finished cleared and the figures shown, then the run's number.
std::uint64_t start_download_run(UpdateState& state);
// A piece of the body arrived: done grows; total becomes the announced length when there is one.
void record_download_chunk(UpdateState& state, std::uint64_t run, std::uint64_t piece,
                           std::optional<std::uint64_t> announced);
// The whole body arrived (before its signature is checked).
void record_download_finished(UpdateState& state, std::uint64_t run);
// An install took pre-downloaded bytes: done = total = their size, finished.
void record_predownloaded_use(UpdateState& state, std::uint64_t run, std::uint64_t size);
// The run is over without an installer to show (a failed install download, any end of a
// pre-download): the status reports no download again.
void release_download_figures(UpdateState& state, std::uint64_t run);

// The updater's download of the release with the chunk and finish steps of this run; the verified
// installer, or the set-up or download failure. A file that failed its signature check marks the
// release's installer as rejected (reject_installer). It neither starts the run nor releases the
// figures.
std::expected<InstallerFile, DownloadFailure> download_update_with_progress(const Release& release, UpdateState& state,
                                                                           std::uint64_t run);

// Builds the updater and hands it the installer (install at quit and the install flow).
std::expected<void, std::string> hand_over_installer(UpdateState& state, const Release& release,
                                                     InstallerFile& installer);

// updateFailures after a hand-over: 0 when the installer started, else one more; a file that
// cannot be written keeps the count in memory only.
void count_install_result(PrefsStore& prefs, bool installed);

// The outside effects of the install flow.
struct InstallContext {
  CheckContext check;                          // the check made when no release is pending
  PrefsStore* prefs = nullptr;                 // required: updateFailures is counted here
  std::function<void(std::string_view)> log;   // one log line
  std::function<void(nlohmann::json)> report;  // the back-end event "update" with this payload
  std::function<void(std::string_view text)> show_tray_progress;
  std::function<void(const std::optional<std::string>& version)> show_tray_offer;
  // Returns once the back-end events sent so far (the report above) have ended, each within its
  // time-out; called before the back end is stopped for the hand-over.
  std::function<void()> settle_events;
  std::function<void()> stop_backend;  // returns once every back-end child has ended
  // After a failed hand-over: the application restarts. Does not return in the program.
  std::function<void()> restart;
  // After the installer started: the process ends with code 0, no restart. Does not return in the
  // program.
  std::function<void()> exit_after_install;
};

// What the user is told when an installer failed its signature check.
inline constexpr std::string_view kUnverifiedText = "Обновление не прошло проверку подписи и не будет установлено.";

// The install: refused while another runs ("Обновление уже ставится"); reports "accepted";
// checks first when no release is pending; takes the pre-downloaded installer of the release's
// version or downloads it with progress; waits for the events sent so far ("accepted" among
// them), stops the back end and hands the installer over. A
// failure before the hand-over reports "failed", clears installing, restores the tray's offer and
// returns the text for the user. Once the installer has started, updateFailures is set to 0, the
// success is logged and the process ends through exit_after_install; a failed hand-over counts one
// more failure and restarts. Either way installing stays set: the process ends.
std::expected<void, std::string> download_and_install_update(UpdateState& state, const InstallContext& context);

}  // namespace pk::updates
