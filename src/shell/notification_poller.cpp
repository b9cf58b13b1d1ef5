/*
 * Separates the outside world from the decisions: the loop runs the command, reads the clock and
 * pauses through PollerWorld, while run_notice_cycle works on the results it is handed. Command
 * output passes through new_notices and notices_in_output, then the switches, and ends in
 * show_notice, in core.notices->held or nowhere. The held queue lives in Core; PollerState lasts
 * as long as one run of the loop.
 */
#include "shell/notification_poller.h"

#include <memory>

#include "backend/backend.h"
#include "core/i18n.h"
#include "core/log.h"
#include "core/time_util.h"
#include "core/utf8.h"

namespace pk::shell {

namespace {

// A Core without a log is allowed; the line is then dropped.
void log_line(const Core& core, std::string_view text) {
  if (core.log) core.log->write(text);
}

// The kinds the back end is asked for; "update" is never asked for (the shell makes those).
constexpr std::string_view kAskedKinds[] = {"deadline", "newItem",  "analysisDone", "briefingReady", "weekly",
                                            "cleanup",  "followUp", "remindDue",    "vip"};

// An empty return does not end the cycle, so held notices can still come out after a failed
// command. A command that gave no result is logged each time. A non-zero exit code is logged once
// per PollerState, and the flag is not reset by a later success or another code.
std::vector<Notice> new_notices(const NoticeCycle& cycle, PollerState& state, const Core& core) {
  if (!cycle.result) {
    log_line(core, "notify: " + cycle.result.error());
    return {};
  }
  // A non-zero code discards the output, even when it contains a readable list.
  if (cycle.result->code != 0) {
    if (!state.failure_reported) {
      log_line(core, "notify: команда не ответила (код Some(" + std::to_string(cycle.result->code) +
                         ")) — уведомлений от php нет");
      state.failure_reported = true;
    }
    return {};
  }
  return notices_in_output(cycle.result->stdout_text);
}

}  // namespace

// With vip and deadline on, the argument is "--kinds=deadline,vip": the order comes from
// kAskedKinds, not from the settings.
std::vector<std::string> notify_command_args(const Prefs& prefs) {
  std::string kinds;
  for (const auto kind : kAskedKinds) {
    if (!notice_kind_enabled(prefs, kind)) continue;
    if (!kinds.empty()) kinds += ',';
    kinds += kind;
  }
  return {"notify", "--json", "--kinds=" + kinds, "--follow-up-days=" + std::to_string(prefs.notify_follow_up_days)};
}

std::vector<Notice> notices_in_output(std::string_view stdout_text) {
  std::size_t start = 0;
  // The <= admits an empty last line, for which substr at size() is valid. The loop still ends,
  // because a line without '\n' sets end to size() and start to size() + 1.
  while (start <= stdout_text.size()) {
    std::size_t end = stdout_text.find('\n', start);
    if (end == std::string_view::npos) end = stdout_text.size();
    const std::string_view line = trim_white_space(stdout_text.substr(start, end - start));
    if (line.starts_with('[')) {
      // An empty list also counts as the answer and stops the search; a line that fails to read
      // falls through to the next one.
      if (auto notices = read_notices(line)) return std::move(*notices);
    }
    start = end + 1;
  }
  return {};
}

// The order of the checks matters. Filtering first makes the logged count cover enabled kinds
// only, and checking the consent before the quiet hours keeps notices from being held without it.
void run_notice_cycle(Core& core, const NoticeCycle& cycle, PollerState& state) {
  std::vector<Notice> arrived = new_notices(cycle, state, core);
  // The kinds were already chosen in the command, but the settings may have changed since, and the
  // output may contain others.
  std::erase_if(arrived, [&](const Notice& n) { return !notice_kind_enabled(cycle.prefs.prefs, n.kind); });

  if (!cycle.prefs.notify_consent) {
    if (!arrived.empty())
      log_line(core, "notify: " + std::to_string(arrived.size()) +
                         " событий, уведомления ещё не включены — не показываю");
    return;
  }
  const QuietHours quiet{cycle.prefs.prefs.quiet_enabled, cycle.prefs.prefs.quiet_from, cycle.prefs.prefs.quiet_to};
  if (in_quiet_hours(quiet, cycle.minute_of_day)) {
    // A false means the queue is full, so the remaining notices would be refused too and are
    // dropped with this one.
    for (auto& n : arrived)
      if (!hold_notice(core, std::move(n))) break;
    return;
  }

  // The queue is emptied before anything is shown, so a failed notice is not tried again. Held
  // ones go first and count towards the four: 3 held and 2 new make a summary of 5.
  std::vector<Notice> due = core.notices->held.take();
  for (auto& n : arrived) due.push_back(std::move(n));
  if (due.size() >= 4) {
    (void)show_notice(core, summary_notice(due.size()));
    return;
  }
  // A notice that fails is lost (show_notice logged it); the others are still shown.
  for (const auto& n : due) (void)show_notice(core, n);
}

// The stop is tested only between cycles, so a cycle already begun still handles its notices.
void run_notification_poller(Core& core, const PollerWorld& world) {
  PollerState state;
  while (!core.backend->shutting_down.load()) {
    const Prefs prefs = prefs_snapshot(core.prefs_store);
    NoticeCycle cycle{.result = world.run_command(notify_command_args(prefs))};
    // The settings as they are now: a change made while the command ran counts at once.
    cycle.prefs = prefs_file_snapshot(core.prefs_store);
    // Read after the command, which may take a while, so that the quiet hours are judged by the
    // present minute.
    cycle.minute_of_day = world.minute_of_day();
    run_notice_cycle(core, cycle, state);
    world.sleep();
  }
}

void notification_loop(SharedCore core) {
  const std::shared_ptr<backend::Backend> backend = core->backend;
  const PollerWorld world{
      .run_command =
          [backend](const std::vector<std::string>& args) {
            return backend::run_backend_command(*backend, args, "notify", backend->timings.command_timeout, false);
          },
      .minute_of_day = [] { return local_minute_of_day(); },
      .sleep = [backend] {
        // The pause waits on the same flag the loop tests, so a stop cuts it short and the next
        // test ends the loop.
        backend->wake.wait_for(backend->timings.notify_interval, [&] { return backend->shutting_down.load(); });
      },
  };
  run_notification_poller(*core, world);
}

}  // namespace pk::shell
