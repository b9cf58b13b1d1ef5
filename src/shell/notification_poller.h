// The notification poller: once a minute it asks the back end for the notices that are due
// ("notify --json --kinds=… --follow-up-days=N"), keeps the kinds that are switched on, drops them
// without the user's consent, holds them during quiet hours and shows them afterwards, folding
// four or more into one summary. The thread ends at the first cycle after the back end began to
// stop.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/core.h"
#include "backend/commands.h"
#include "core/prefs.h"
#include "shell/notices.h"

namespace pk::shell {

// The arguments of the back-end command: "notify", "--json", "--kinds=" with the switched-on
// kinds in the fixed order deadline, newItem, analysisDone, briefingReady, weekly, cleanup,
// followUp, remindDue, vip (joined by ","; nothing when none is on), "--follow-up-days=N".
std::vector<std::string> notify_command_args(const Prefs& prefs);

// The notices in the command's standard output: the first line that, trimmed, starts with "[" and
// reads whole as notices (read_notices); lines that do not are skipped. None: empty.
std::vector<Notice> notices_in_output(std::string_view stdout_text);

// What one cycle knows once the command has ended.
struct NoticeCycle {
  std::expected<backend::CommandOutput, std::string> result;  // the command's, or why it failed
  PrefsFile prefs;                                            // taken after the command ended
  std::uint32_t minute_of_day = 0;                            // local time now
};

// The poller's own memory: a failed command is reported once in the thread's life.
struct PollerState {
  bool failure_reported = false;
};

// One cycle after the command: the result logged as needed, the new notices filtered, then
// dropped (no consent), held in core.notices->held (quiet hours; at most kMaxHeldNotices), or
// shown with the held ones through show_notice, as one summary when there are four or more.
void run_notice_cycle(Core& core, const NoticeCycle& cycle, PollerState& state);

// What the loop uses of the world; notification_loop passes the real ones.
struct PollerWorld {
  std::function<std::expected<backend::CommandOutput, std::string>(const std::vector<std::string>& args)> run_command;
  std::function<std::uint32_t()> minute_of_day;
  std::function<void()> sleep;  // the pause between cycles; the back end's stop ends it at once
};

// The cycles, until core.backend->shutting_down is seen at the start of one.
void run_notification_poller(Core& core, const PollerWorld& world);

// The poller thread's body: the back-end command (log tag "notify", the command time-out, its
// output not logged), the local minute, and the poll interval of the back end's timings.
void notification_loop(SharedCore core);

}  // namespace pk::shell
