// The nightly loop on the fake clock: the hint, the six-hourly check and the night install.
#include "updates/nightly.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "installer_test_support.h"
#include "relay/test_network.h"
#include "update_flow_test_support.h"
#include "updates/predownload.h"
#include "updates/testing/fake_update_clock.h"

namespace pk::updates {
namespace {

using namespace std::chrono_literals;

// Starts with all conditions of night_install_due met, so that a test changes only what it is
// about. The check callback runs the real run_update_check, while the install callback only counts
// and returns install_result.
struct Night : UpdateFlow {
  Night() {
    // Everything a night install needs, at 03:00.
    set_prefs([](PrefsFile& p) { p.prefs.updates_install = true; });
    offer_release();
    // The held installer has to be of the pending release's version, or night_install_due refuses
    // before it asks about the window or the back end.
    state.predownloaded.set(testing::held_installer("0.11.0", "held ahead"));
    // Minutes count from midnight: 3 * 60.
    clock.minute = 180;
  }

  testing::FakeClock clock;
  // Built from clock, so it has to be declared after it: members are initialised in the order of
  // declaration.
  platform::Wake wake{clock};  // what a stop notifies
  bool backend_idle = true;
  bool window_visible = false;
  bool system_shutting_down = false;
  std::function<bool()> shutting_down = [] { return false; };
  int checks = 0;
  int installs = 0;
  // A default std::expected<void, …> is a success, so installs succeed unless a test sets an
  // error.
  std::expected<void, std::string> install_result;

  // The callbacks capture this and read the fields when called, so a change made after context()
  // still counts, and the Night must outlive the context. running_version is fixed at 0.10.0,
  // below the 0.11.0 that the tests offer.
  NightlyContext context() {
    return {.clock = clock.clock(),
            .prefs = &prefs,
            .running_version = "0.10.0",
            .hint_file = dir.path() / "update-hint.json",
            .shutting_down = [this] { return shutting_down(); },
            .wake = &wake,
            .system_shutting_down = [this] { return system_shutting_down; },
            .backend_idle = [this] { return backend_idle; },
            .window_visible = [this] { return window_visible; },
            .check =
                [this] {
                  ++checks;
                  return run_update_check(state, check_context());
                },
            .install =
                [this] {
                  ++installs;
                  return install_result;
                },
            .log = logger()};
  }
  // A cycle whose check is not due.
  void cycle() {
    // An hour ahead of the clock, so without a hint file the cycle goes straight to the night
    // install. The loop state is new in each call and remembers no earlier hint.
    NightlyLoopState loop{.next_check_at = clock.now() + 1h};
    nightly_update_cycle(state, loop, context());
  }
};

// The first case changes nothing and installs; each other case changes one condition. Minutes 119,
// 120, 299 and 300 show that both ends of the night belong to it, and 1 and 2 failures show where
// the limit lies.
TEST(NightInstall, RunsOnlyWhenEveryConditionHolds) {
  const struct {
    const char* what;
    std::function<void(Night&)> change;
    bool installs;
  } cases[] = {
      {"03:00, all idle", [](Night&) {}, true},
      {"01:59", [](Night& n) { n.clock.minute = 119; }, false},
      {"02:00", [](Night& n) { n.clock.minute = 120; }, true},
      {"04:59", [](Night& n) { n.clock.minute = 299; }, true},
      {"05:00", [](Night& n) { n.clock.minute = 300; }, false},
      {"window shown", [](Night& n) { n.window_visible = true; }, false},
      {"back end busy or no status yet", [](Night& n) { n.backend_idle = false; }, false},
      {"installer of another version",
       [](Night& n) { n.state.predownloaded.set(testing::held_installer("0.10.9")); }, false},
      {"no installer", [](Night& n) { n.state.predownloaded.set(std::nullopt); }, false},
      {"no pending release", [](Night& n) { n.state.pending_release.set(std::nullopt); }, false},
      {"version skipped", [](Night& n) { n.state.check_state.with([](CheckState& c) { c.skipped = "0.11.0"; }); },
       false},
      {"another version skipped",
       [](Night& n) { n.state.check_state.with([](CheckState& c) { c.skipped = "0.10.9"; }); }, true},
      {"failures 2", [](Night& n) { n.set_prefs([](PrefsFile& p) { p.update_failures = 2; }); }, false},
      {"failures 1", [](Night& n) { n.set_prefs([](PrefsFile& p) { p.update_failures = 1; }); }, true},
      {"automatic installation off",
       [](Night& n) { n.set_prefs([](PrefsFile& p) { p.prefs.updates_install = false; }); }, false},
      {"an install runs", [](Night& n) { n.state.installing.store(true); }, false},
      {"the system shuts down", [](Night& n) { n.system_shutting_down = true; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new Night for each case keeps one case's change from reaching the next.
    Night n;
    c.change(n);
    n.cycle();
    EXPECT_EQ(n.installs, c.installs ? 1 : 0);
    // The whole log is compared, so a refused install must also leave no line behind.
    EXPECT_EQ(n.log, c.installs ? std::vector<std::string>{"update: ночная установка"} : std::vector<std::string>{});
  }
}

// Nothing in the cycle remembers a failure: while the conditions hold, the next one tries again.
// The limit on failures comes from the stored count, which this install callback does not raise.
TEST(NightInstall, AFailureIsLoggedAndTriedAgainNextCycle) {
  Night n;
  n.install_result = std::unexpected(std::string("Обновление уже ставится"));
  n.cycle();
  n.cycle();
  EXPECT_EQ(n.installs, 2);
  // A cycle logs the start and then the error, so entry 1 is the first cycle's error.
  EXPECT_EQ(n.log_lines()[1], "update: ночью не поставилось: Обновление уже ставится");
}

// The steps share one loop state and their order matters: 0.11.0 stays the remembered hint through
// all the refused ones. The text of 0.12.0 cut short is not remembered, so the complete one right
// after it still counts as new.
TEST(NightlyHint, ANewerVersionChecksOnceAtOnce) {
  const struct {
    const char* hint;  // nullptr: no file
    bool logs;
  } steps[] = {
      {R"({"version": "0.11.0", "from": "server"})", true},
      {R"({"version": "0.11.0"})", false},  // the same hint again
      {R"({"version": "0.10.0"})", false},  // the running version
      {R"({"version": "0.9.9"})", false},
      {nullptr, false},
      {R"({"version": 12})", false},
      {R"(["0.13.0"])", false},
      {"{\"version\": \"0.13.\xff\"}", false},
      {R"({"version": "0.12.0")", false},  // cut short
      {R"({"version": "0.12.0"})", true},
  };
  // With checks off a newer hint is still logged and remembered, but no check follows.
  for (const bool checks_on : {true, false}) {
    SCOPED_TRACE(checks_on ? "updates.check on" : "updates.check off");
    Night n;
    n.set_prefs([&](PrefsFile& p) { p.prefs.updates_check = checks_on; });
    n.clock.minute = 600;  // no night install
    // The ten steps take ten minutes, so the regular check does not come due among them and any
    // check counted is a hint's.
    NightlyLoopState loop{.next_check_at = n.clock.now() + 1h};
    int logged = 0;
    for (const auto& s : steps) {
      SCOPED_TRACE(s.hint ? s.hint : "no file");
      // Removed before each step, so that the step with a null hint really finds no file.
      std::filesystem::remove(n.dir.path() / "update-hint.json");
      if (s.hint) pk::testing::write_text(n.dir.path() / "update-hint.json", s.hint);
      n.log.clear();
      const int checks_before = n.checks;
      nightly_update_cycle(n.state, loop, n.context());
      logged += s.logs;
      if (s.logs) {
        // Only the first line is compared below, since the check that follows a hint can log lines
        // of its own.
        ASSERT_FALSE(n.log.empty());
        EXPECT_EQ(n.log.front(), "update: сервер сообщил о " + hint_version(s.hint).value() + " — проверяю");
      } else {
        EXPECT_TRUE(n.log.empty()) << n.log.front();
      }
      EXPECT_EQ(n.checks - checks_before, s.logs && checks_on ? 1 : 0);
      n.clock.advance(60s);
    }
  }
}

// Runs the loop on its own thread while the test moves the clock one wait at a time, so six hours
// pass without real waiting.
TEST(NightlyLoop, ChecksAtStartThenEverySixHoursWaitsAMinuteAndTheStopEndsTheWaitAtOnce) {
  Night n;
  n.clock.minute = 600;
  // The first check fails on purpose: it shows that a failure is not tried again before the six
  // hours are over.
  n.fake.checks = {std::unexpected(std::string("could not reach the update server: refused")), kRelease};
  n.clock.hold_waits();
  // Atomic because the test sets it while the loop's thread reads it.
  std::atomic<bool> stopping{false};
  n.shutting_down = [&] { return stopping.load(); };
  std::thread loop([&] { nightly_update_loop(n.state, n.context()); });
  // Each cycle waits one minute; the 360th minute on is six hours after the first check.
  for (int cycle = 0; cycle < 360; ++cycle) {
    ASSERT_EQ(n.clock.next_wait(), 60s) << cycle;
    // checks is a plain int that the loop's thread writes; it is read between next_wait and
    // advance, while that thread is in its wait.
    EXPECT_EQ(n.checks, 1) << cycle;
    n.clock.advance(60s);
  }
  ASSERT_EQ(n.clock.next_wait(), 60s);
  EXPECT_EQ(n.checks, 2);
  // Half-way through that cycle's wait the back end stops: the wait ends there, not at its end.
  n.clock.advance(30s);
  // Set before the wake is notified: a loop woken first could still see false and go on waiting.
  stopping.store(true);
  n.wake.notify();
  loop.join();
  // 21,630 s: 360 whole minutes and the half minute of the wait cut short. A wait run to its end
  // would give 21,660 s.
  EXPECT_EQ(n.clock.slept(), 21600s + 30s);
  EXPECT_EQ(n.checks, 2);
  EXPECT_EQ(n.log,
            (std::vector<std::string>{"update: could not reach the update server: refused", "update: есть 0.11.0"}));
}

// The first cycle's check is due but suppressed by the running install, and its time still moves
// on by six hours.
TEST(NightlyLoop, ACheckDueWhileAnInstallRunsIsNotMadeUp) {
  Night n;
  n.state.installing.store(true);
  // The loop calls this between cycles, which lets it serve as a hook that changes the state as
  // well as a stop. It ends the loop after an hour, well before the next check at six hours, so
  // the count must stay 0.
  n.shutting_down = [&] {
    if (n.clock.slept() >= 60s) n.state.installing.store(false);  // the install gave up after the first cycle
    return n.clock.slept() >= 3600s;
  };
  nightly_update_loop(n.state, n.context());
  EXPECT_EQ(n.checks, 0);
}

// The check is due at once here, so even one cycle would raise checks.
TEST(NightlyLoop, EndsBeforeItsFirstCycleWhenTheBackEndIsStopping) {
  Night n;
  n.shutting_down = [] { return true; };
  nightly_update_loop(n.state, n.context());
  EXPECT_EQ(n.checks, 0);
  EXPECT_EQ(n.installs, 0);
  EXPECT_EQ(n.clock.slept(), 0s);
}

// The whole night with the real updater against the update server: the first cycle's check
// offers the release, the offer's pre-download fetches the signed installer, and the same cycle
// installs it from its file, starting it detached.
TEST(NightlyLoop, ANightInstallWithTheRealUpdater) {
  pk::testing::TempDir out;
  TmpdirForTest tmp;
  fixtures::UpdateServer server{kTlsDir};
  // This setting is shared by the whole process, so it is taken back after the loop for the sake
  // of later tests.
  relay::set_test_network(relay::TestNetwork{.hosts = {{update_host(), server.port()}}, .ca_file = kTlsDir / "ca.pem"});
  const std::string installer = marker_installer(out.path());
  // The signature's trusted comment has to name both this version and this file, as
  // check_trusted_comment requires of an installer.
  server.serve(manifest_path(), {.body = fixtures::update_manifest("0.11.0", installer_key(), file_url("p-0.11.0"),
                                                                   fixtures::minisign_sign(installer, {.version = "0.11.0", .file_name = "p-0.11.0"}))});
  server.serve("/files/p-0.11.0", {.body = installer, .content_length = false, .piece = 16});

  Night n;
  // The constructor filled these slots for the other tests. This one runs on its own state with
  // the real updater and takes from n the preferences, the clock, the log and the counters.
  n.state.pending_release.set(std::nullopt);
  n.state.predownloaded.set(std::nullopt);
  n.state.check_state.set(CheckState{});
  UpdateState state{configured_updater_factory(test_program_context(), std::nullopt), std::nullopt};
  CheckContext check = n.check_context();
  // The pre-download runs inside the offer, on the same thread, so the installer is already held
  // when the same cycle comes to night_install_due.
  check.offer = [&] {
    if (auto release = take_predownload_turn(state, true)) predownload_update(state, *release, n.logger());
  };
  NightlyContext context = n.context();
  // Replaces the callback from n.context(), which would check n.state instead of the state under
  // test. The lambdas hold references, so check and install must live until the loop returns.
  context.check = [&] { return run_update_check(state, check); };
  InstallContext install = n.install_context();
  install.check = check;
  context.install = [&] { return download_and_install_update(state, install); };
  // Ends the loop once the install has asked for the exit, or after two minutes on the fake clock,
  // so that a failed install fails the checks below instead of looping on.
  context.shutting_down = [&] { return n.exits > 0 || n.clock.slept() >= 120s; };

  nightly_update_loop(state, context);
  relay::set_test_network(std::nullopt);

  // The order shows the whole path: the pre-download falls between the offer and the night
  // install, and nothing else is logged.
  EXPECT_EQ(n.log_lines(),
            (std::vector<std::string>{"update: есть 0.11.0", "update: скачиваю заранее 0.11.0",
                                      "update: ночная установка", "update: поставлено 0.11.0, перезапуск"}));
  // The program stops and exits once and asks for no restart of its own.
  EXPECT_EQ(n.stops, 1);
  EXPECT_EQ(n.exits, 1);
  EXPECT_EQ(n.restarts, 0);
  EXPECT_EQ(n.stored_failures(), 0u);
  EXPECT_EQ(server.requests().size(), 2u);  // the manifest and one download
  // The install took the pre-downloaded bytes.
  EXPECT_EQ(update_status(state).download,
            (DownloadProgress{.done = installer.size(), .total = installer.size(), .finished = true}));
  // The installer was started detached and may still be running when the loop returns, so the test
  // waits for the marker it writes before reading its arguments.
  EXPECT_EQ(line_of(wait_for_marker(out.path()), "args"), "--passive");
}

}  // namespace
}  // namespace pk::updates
