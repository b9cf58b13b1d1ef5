/*
 * Checks the poller from the inside out: the command's arguments, the search through its output,
 * single cycles and finally the loop. The cycle tests hand run_notice_cycle a made-up result,
 * settings and minute, so no process, clock or pause is involved. One PollerState and one sandbox
 * persist through the cycles of a test, which lets a later cycle show what an earlier one held or
 * reported. The loop test puts lambdas in place of the world and stops the back end from inside
 * the pause.
 */
#include "shell/notification_poller.h"

#include <gtest/gtest.h>

#include "backend/backend.h"
#include "shell/shell_test_support.h"

namespace pk::shell {
namespace {

using backend::CommandOutput;
using desktop::RecordingNotifier;
using testing::Calls;
using testing::ShellSandbox;
using Shown = RecordingNotifier::Shown;
using Result = std::expected<CommandOutput, std::string>;

// Minutes since local midnight, so noon is 720.
constexpr std::uint32_t kNoon = 12 * 60;
constexpr std::uint32_t kMidnight = 0;  // inside the default quiet hours 23:00–07:00

// By default only remindDue is on. The second case leaves that one alone and turns on the rest,
// updates included, yet "update" must not appear among the kinds asked for.
TEST(NotifyCommand, KindsInTheFixedOrderAndTheFollowUpDays) {
  EXPECT_EQ(notify_command_args(default_prefs()),
            (std::vector<std::string>{"notify", "--json", "--kinds=remindDue", "--follow-up-days=5"}));
  Prefs all = default_prefs();
  all.notify_vip = all.notify_deadlines = all.notify_new_items = all.notify_analysis_done = all.notify_updates =
      all.notify_briefing_ready = all.notify_weekly = all.notify_cleanup = all.notify_follow_up = true;
  // The largest 32-bit unsigned value, which would come out as -1 if it were printed as a signed
  // 32-bit number.
  all.notify_follow_up_days = 4294967295u;
  EXPECT_EQ(notify_command_args(all)[2],
            "--kinds=deadline,newItem,analysisDone,briefingReady,weekly,cleanup,followUp,remindDue,vip");
  EXPECT_EQ(notify_command_args(all)[3], "--follow-up-days=4294967295");
  // With no kind on, "--kinds=" is still passed, with nothing after it.
  Prefs none = default_prefs();
  none.notify_remind_due = false;
  none.notify_follow_up_days = 0;
  EXPECT_EQ(notify_command_args(none),
            (std::vector<std::string>{"notify", "--json", "--kinds=", "--follow-up-days=0"}));
}

// A leading bracket makes a line a candidate, not an answer: broken JSON, a list of numbers and
// "[] x" are each passed over for the next line. The carriage returns and leading blanks check
// that lines are trimmed before they are tested.
TEST(NotifyOutput, TheFirstLineThatReadsAsNotices) {
  const Notice vip{"vip", "t", "", "/"};
  const struct {
    const char* why;
    std::string out;
    std::vector<Notice> want;
  } cases[] = {
      {"nothing", "", {}},
      {"a line of text, then an empty list", "fake: notify\n[]", {}},
      {"a bracket that is no JSON, then a list", "[not json\n[[\"vip\",\"t\"]]\n", {vip}},
      {"a list of the wrong shape, then one", "[1,2]\n[[\"vip\",\"t\"]]", {vip}},
      {"trailing characters, then one", "[] x\n  [[\"vip\",\"t\"]] \r\n", {vip}},
      {"only the first good list counts", "[[\"vip\",\"t\"]]\r\n[[\"deadline\"]]", {vip}},
      {"a list not at the line's start is no answer", "notices: [[\"vip\"]]", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(notices_in_output(c.out), c.want) << c.why;
}

// One poller's cycles on a sandbox: consent given, notify.vip on, quiet hours 23:00–07:00 enabled.
class NoticeCycles : public ::testing::Test {
 protected:
  // The settings sit in a plain member that each cycle receives, so a test changes them by
  // assignment and the prefs store plays no part.
  NoticeCycles() {
    file.notify_consent = true;
    file.prefs.notify_vip = true;
    file.prefs.quiet_enabled = true;
  }

  // Noon is the default because it lies outside the quiet hours; a test that wants notices held
  // passes kMidnight.
  void cycle(Result result, std::uint32_t minute = kNoon) {
    run_notice_cycle(*box.core, NoticeCycle{std::move(result), file, minute}, state);
  }
  // The line of text ahead of the JSON makes every successful answer go through the skipping of
  // lines as well.
  static Result answer(const std::string& json) { return CommandOutput{0, "fake: notify\n" + json}; }
  // n notices of kind vip, titled "v0", "v1", …
  static std::string vips(int n, int first = 0) {
    // The second argument shifts the numbering, so vips(2, 3) yields "v3" and "v4" and can follow
    // vips(3) without repeating a title.
    std::string out = "[";
    for (int i = first; i < first + n; ++i) out += (i > first ? "," : "") + std::string(R"(["vip","v)") + std::to_string(i) + R"(","b"])";
    return out + "]";
  }
  std::size_t held() { return box.core->notices->held.get().size(); }
  // Takes the recorded notifications away, so a second call sees just what was shown in between.
  std::vector<std::string> shown_titles() {
    std::vector<std::string> out;
    for (const auto& s : box.notifier->take_shown()) out.push_back(s.title);
    return out;
  }

  ShellSandbox box;
  PrefsFile file;
  PollerState state;
};

// Of six notices one is shown: deadline and update are switched off here, while summary, test and
// other have no switch at all.
TEST_F(NoticeCycles, OnlySwitchedOnKindsAreShown) {
  cycle(answer(R"([["deadline","d"],["vip","v"],["summary","s"],["test","t"],["other","o"],["update","u"]])"));
  EXPECT_EQ(shown_titles(), Calls{"v"});
  file.prefs.notify_updates = true;  // never asked for, yet let through by the same table
  cycle(answer(R"([["update","u"]])"));
  EXPECT_EQ(shown_titles(), Calls{"u"});
  // Goes through the field table instead of naming the switches, so remindDue, which is on by
  // default, is turned off too.
  for (const auto& f : prefs_fields())
    if (f.key.starts_with("notify.") && std::holds_alternative<bool Prefs::*>(f.member))
      file.prefs.*std::get<bool Prefs::*>(f.member) = false;
  cycle(answer(R"([["deadline"],["vip"],["remindDue"],["update"]])"));
  EXPECT_TRUE(shown_titles().empty());
  EXPECT_TRUE(box.log_lines().empty());
}

TEST_F(NoticeCycles, CommandFailures) {
  // The list in this output is readable and vip is on, so an empty screen at the end proves that
  // the exit code decides.
  cycle(CommandOutput{1, "[[\"vip\",\"v\"]]"});
  cycle(CommandOutput{1, ""});
  cycle(CommandOutput{2, ""});
  EXPECT_EQ(box.log_lines(), Calls{"notify: команда не ответила (код Some(1)) — уведомлений от php нет"})
      << "once in the thread's life";
  EXPECT_TRUE(shown_titles().empty());

  // A new state stands for a new thread, and the failure is reported once more.
  PollerState fresh;
  run_notice_cycle(*box.core, NoticeCycle{CommandOutput{-1, ""}, file, kNoon}, fresh);
  EXPECT_EQ(box.log_lines().back(), "notify: команда не ответила (код Some(-1)) — уведомлений от php нет");

  // A command that did not run or end is logged every time; held notices are still released.
  box.core->notices->held.set({Notice{"vip", "held", "", "/"}});
  cycle(std::unexpected(std::string("notify --json --kinds=vip --follow-up-days=5 не ответил за 20s")));
  cycle(std::unexpected(std::string("не запустился php: No such file or directory")));
  // Two failed cycles ran, yet the held notice appears once: the first released it and left the
  // queue empty.
  EXPECT_EQ(shown_titles(), Calls{"held"});
  const Calls lines = box.log_lines();
  // One line from the three exit codes, one from the fresh state and two from the commands without
  // a result. The size is asserted before the lines are indexed.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2], "notify: notify --json --kinds=vip --follow-up-days=5 не ответил за 20s");
  EXPECT_EQ(lines[3], "notify: не запустился php: No such file or directory");
}

// The first two cycles log nothing, since an empty list and a switched-off kind both leave nothing
// after the filter. In the third, three notices arrive and the log says 2, because the deadline is
// filtered out before the count.
TEST_F(NoticeCycles, WithoutConsentNoticesAreCountedAndLost) {
  file.notify_consent = false;
  box.core->notices->held.set({Notice{"vip", "held", "", "/"}});
  cycle(answer("[]"));
  cycle(answer(R"([["deadline","off"]])"));
  EXPECT_TRUE(box.log_lines().empty()) << "nothing enabled arrived";
  cycle(answer(R"([["vip","a"],["deadline","off"],["vip","b"]])"));
  EXPECT_EQ(box.log_lines(), Calls{"notify: 2 событий, уведомления ещё не включены — не показываю"});
  EXPECT_TRUE(shown_titles().empty());
  EXPECT_EQ(held(), 1u) << "held notices wait for the consent";
}

// Three notices held at midnight and two arriving at noon are counted together, which gives the 5
// in the summary. Neither group would reach four by itself.
TEST_F(NoticeCycles, QuietHoursHoldAndTheFirstCycleAfterShowsASummary) {
  cycle(answer(vips(3)), kMidnight);
  EXPECT_TRUE(shown_titles().empty());
  EXPECT_EQ(held(), 3u);
  cycle(answer(vips(2, 3)), kNoon);
  const auto shown = box.notifier->take_shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0], (Shown{"Pelikord", "Новых событий: 5. Откройте Pelikord, чтобы посмотреть.", {{"url", "/"}}}));
  EXPECT_EQ(held(), 0u);
  EXPECT_TRUE(box.log_lines().empty());
}

// Pins the limit from both sides with nothing held beforehand.
TEST_F(NoticeCycles, ThreeAreShownOneByOneFourBecomeOneSummary) {
  cycle(answer(vips(3)));
  EXPECT_EQ(shown_titles(), (Calls{"v0", "v1", "v2"}));
  cycle(answer(vips(4)));
  EXPECT_EQ(shown_titles(), Calls{"Pelikord"});
}

TEST_F(NoticeCycles, HeldOldestFirstAndNeverMoreThanAHundred) {
  box.core->notices->held.with([](auto& held) {
    for (int i = 0; i < 98; ++i) held.push_back(Notice{"vip", "old", "", "/"});
  });
  // The queue has room for two of the five: 98 + 2 = 100, so "v0" and "v1" take places 98 and 99,
  // and "v2" to "v4" are lost.
  cycle(answer(vips(5)), kMidnight);
  const auto held_now = box.core->notices->held.get();
  ASSERT_EQ(held_now.size(), 100u);
  EXPECT_EQ(held_now[98].title, "v0");
  EXPECT_EQ(held_now[99].title, "v1");
  // A full queue refuses the newcomer and keeps what it has. These losses leave no line in the
  // log.
  cycle(answer(vips(1)), kMidnight);
  EXPECT_EQ(held(), 100u);
  EXPECT_TRUE(box.log_lines().empty());

  // Two held and one new, outside quiet hours: the held ones first.
  box.core->notices->held.set({Notice{"vip", "h0", "", "/"}, Notice{"vip", "h1", "", "/"}});
  cycle(answer(vips(1)));
  EXPECT_EQ(shown_titles(), (Calls{"h0", "h1", "v0"}));
}

TEST_F(NoticeCycles, AFailedShowLosesOnlyThatNotice) {
  // The first show, number 0, is made to fail; the other two must still follow, with one line
  // logged for the lost notice.
  box.notifier->fail_show(0, "GDBus.Error:org.freedesktop.DBus.Error.NoReply: timeout");
  cycle(answer(vips(3)));
  EXPECT_EQ(shown_titles(), (Calls{"v1", "v2"}));
  EXPECT_EQ(box.log_lines(), Calls{"notify: GDBus.Error:org.freedesktop.DBus.Error.NoReply: timeout"});
}

TEST(NotificationPoller, EndsAtTheFirstCycleAfterTheStopBeganAndReadsTheSettingsEachCycle) {
  ShellSandbox box;
  ASSERT_TRUE(update_prefs(box.core->prefs_store, [](PrefsFile& f) {
    f.notify_consent = true;
    f.prefs.notify_vip = true;
  }));
  // These are captured by reference in the lambdas below, which is possible because the poller
  // runs on the test's own thread and returns before they go out of scope.
  std::vector<std::vector<std::string>> commands;
  int sleeps = 0;
  const PollerWorld world{
      .run_command =
          [&](const std::vector<std::string>& args) -> Result {
            commands.push_back(args);
            // A change made while the command runs counts in this cycle's filter.
            if (commands.size() == 2) {
              EXPECT_TRUE(update_prefs(box.core->prefs_store, [](PrefsFile& f) { f.prefs.notify_deadlines = true; }));
            }
            // Both commands return the same list, so any difference between the cycles comes from
            // the settings.
            return CommandOutput{0, R"([["deadline","d"],["vip","v"]])"};
          },
      .minute_of_day = [] { return kNoon; },
      .sleep =
          [&] {
            // The stop comes in the second pause, so the loop must end at its next test without a
            // third command.
            if (++sleeps == 2) box.core->backend->shutting_down.store(true);
          },
  };
  run_notification_poller(*box.core, world);
  ASSERT_EQ(commands.size(), 2u) << "no command after the stop began";
  EXPECT_EQ(sleeps, 2);
  EXPECT_EQ(commands[0][2], "--kinds=remindDue,vip");
  // The second command was built before the switch was turned on, so it does not ask for deadline,
  // although that cycle lets the kind through.
  EXPECT_EQ(commands[1][2], "--kinds=remindDue,vip");
  std::vector<std::string> titles;
  for (const auto& s : box.notifier->shown()) titles.push_back(s.title);
  // The first cycle shows "v" alone; the second, with deadlines on by then, shows "d" and "v". Two
  // notices are too few for a summary.
  EXPECT_EQ(titles, (Calls{"v", "d", "v"}));
}

}  // namespace
}  // namespace pk::shell
