#include "backend/commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "backend/backend_test_support.h"
#include "platform/process.h"

namespace pk::backend {
namespace {

using namespace test_support;
using fixtures::journal_events;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

std::string tag_log(const fs::path& data, const std::string& tag) {
  return fixtures::read_file(data / "log" / (tag + ".log"));
}

std::chrono::milliseconds elapsed_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

TEST(RunBackendCommand, OutputExitCodeAndTheLogFileOfEachCommand) {
  BackendSandbox s;
  const Backend& b = *s.backend;
  fixtures::write_scenario(s.data, {{"status", {{"json", {{"percent", 7}}}}},
                                    {"event", {{"byName", {{"quiet", {{"output", ""}}}, {"bad", {{"output", " bad \n"}, {"exitCode", 3}}}}}}}});

  const auto status = run_backend_command(b, {"status", "--json"}, "tray", 20s, false);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, (CommandOutput{0, "fake: status\n{\"percent\":7,\"paused\":false}\n"}));
  EXPECT_EQ(tag_log(s.data, "tray"), "");  // the status command leaves only its own standard error there

  const auto pause = run_backend_command(b, {"pause", "on"}, "tray", 20s, true);
  ASSERT_TRUE(pause) << pause.error();
  EXPECT_EQ(*pause, (CommandOutput{0, "ok"}));
  EXPECT_EQ(tag_log(s.data, "tray"), "[pause on] ok\n");
  EXPECT_EQ(journal_events(s.data, "start", "pause").at(0)["args"], json({"on"}));

  // Standard error goes to the tag's log; a failing command still gives its code.
  const auto wrong = run_backend_command(b, {"status", "--yaml"}, "tray", 20s, false);
  ASSERT_TRUE(wrong) << wrong.error();
  EXPECT_EQ(wrong->code, 65);
  EXPECT_EQ(tag_log(s.data, "tray"), "[pause on] ok\nstatus: expected --json\n");

  EXPECT_EQ(run_backend_command(b, {"event", "quiet", "{}"}, "event", 15s, false), (CommandOutput{0, ""}));
  EXPECT_EQ(run_backend_command(b, {"event", "bad", "{}"}, "event", 15s, false), (CommandOutput{3, " bad \n"}));
  // The working folder and the environment are those of every back-end command.
  const auto start = journal_events(s.data, "start", "event").at(0);
  EXPECT_EQ(start["cwd"], b.app_dir.string());
  EXPECT_EQ(start["stdinNull"], true);
  EXPECT_EQ(start["tokenOk"], true);
}

TEST(RunBackendCommand, OutputLargerThanThePipeAndOutputThatIsNotUtf8) {
  BackendSandbox s;
  fixtures::write_scenario(s.data, {{"migrate", {{"lines", {"done"}}, {"floodBytes", 300000}}}});
  const auto flood = run_backend_command(*s.backend, {"migrate", "--progress"}, "migrate", 20s, false);
  ASSERT_TRUE(flood) << flood.error();
  EXPECT_EQ(flood->code, 0);
  EXPECT_EQ(flood->stdout_text.size(), 5u + 300000u);
  EXPECT_TRUE(flood->stdout_text.starts_with("done\nx\nx\n"));

  fixtures::write_scenario(s.data, {{"migrate", {{"lines", json::array()}, {"rawStdoutHex", "6f6bff"}, {"exitCode", 2}}}});
  EXPECT_EQ(run_backend_command(*s.backend, {"migrate", "--progress"}, "migrate", 20s, false), (CommandOutput{2, ""}));

  // More than the output may hold: the reader stops at the limit and the command fails with the
  // reason (the child meets a closed pipe and ends), instead of the output growing without bound.
  fixtures::write_scenario(s.data, {{"migrate", {{"lines", {"done"}}, {"floodBytes", 64 * 1024 * 1024}}}});
  const auto too_much = run_backend_command(*s.backend, {"migrate", "--progress"}, "migrate", 20s, true);
  ASSERT_FALSE(too_much);
  EXPECT_EQ(too_much.error(), "migrate --progress: the output is larger than 4194304 bytes");
  // The tag's log holds the child's standard error (its failed writes) and then the entry.
  const std::string log = tag_log(s.data, "migrate");
  EXPECT_TRUE(log.ends_with("[migrate --progress] the output is larger than 4194304 bytes\n"))
      << log.substr(log.size() - std::min<std::size_t>(log.size(), 200));
}

TEST(RunBackendCommand, ATimeOutKillsTheCommandAndSaysHowLongItWaited) {
  BackendSandbox s;
  fixtures::write_scenario(s.data, {{"status", {{"cmd", {{"sleepMs", 20000}}}}}});
  const auto begin = std::chrono::steady_clock::now();
  // The limit leaves a loaded machine time to start the command (its start is journalled); the
  // command itself would sleep far longer.
  const auto r = run_backend_command(*s.backend, {"status", "--json"}, "tray", 3s, true);
  EXPECT_LT(elapsed_since(begin), 15s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "status --json не ответил за 3s");
  const auto started = journal_events(s.data, "start", "status");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_FALSE(platform::is_process_alive(started[0]["pid"].get<std::uint32_t>()));
  EXPECT_TRUE(journal_events(s.data, "exit", "status").empty());
  EXPECT_EQ(tag_log(s.data, "tray"), "[status --json] \n");  // the output entry is written after a time-out too

  EXPECT_EQ(command_timeout_text({"status", "--json"}, 20s), "status --json не ответил за 20s");
  EXPECT_EQ(command_timeout_text({"status", "--json"}, 300ms), "status --json не ответил за 300ms");
  EXPECT_EQ(command_timeout_text({"event", "app_launch", R"({"cold":true})"}, 15s),
            R"(event app_launch {"cold":true} не ответил за 15s)");
}

TEST(RunBackendCommand, FailuresBeforeTheChildRuns) {
  BackendSandbox s;
  fs::create_directories(s.data / "log" / "notify.log");  // a folder where the log file should be
  const auto no_log = run_backend_command(*s.backend, {"notify", "--json", "--kinds=", "--follow-up-days=5"}, "notify", 20s, false);
  ASSERT_FALSE(no_log);
  EXPECT_EQ(no_log.error(), "Is a directory");

  fs::remove(s.backend->php_exe);
  const auto no_php = run_backend_command(*s.backend, {"status", "--json"}, "tray", 20s, false);
  ASSERT_FALSE(no_php);
  EXPECT_EQ(no_php.error(), "рядом с программой нет бэкенда: не найден php/php (" + s.backend->php_exe.string() + ")");
  EXPECT_TRUE(fixtures::read_journal(s.data).empty());
}

TEST(RunBackendCommand, AGrandchildHoldingThePipeDoesNotHoldTheCaller) {
  BackendSandbox s;
  // serve leaves a child behind in its group that inherited its standard output, then ends.
  fixtures::write_scenario(s.data, {{"serve", {{"spawnChild", true}, {"neverListen", true}, {"exitAfterMs", 100}}}});
  const auto begin = std::chrono::steady_clock::now();
  const auto r = run_backend_command(*s.backend, {"serve"}, "serve", 20s, false);
  const auto took = elapsed_since(begin);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->code, 0);
  EXPECT_GE(took, s.backend->timings.command_output_grace);
  EXPECT_LT(took, 3s);
  const auto child = journal_events(s.data, "child");
  ASSERT_EQ(child.size(), 1u);
  const auto pid = child[0]["pid"].get<std::uint32_t>();
  EXPECT_TRUE(platform::is_process_alive(pid));  // a normal end kills nothing
  platform::kill_process_tree(pid);
}

TEST(EventPayloadText, CompactWithMembersSortedByTheirBytesAtEveryLevel) {
  EXPECT_EQ(event_payload_text({{"cold", true}}), R"({"cold":true})");
  const json nested = {{"b", 1}, {"a", {{"d", {1, {{"z", 0}, {"y", "é"}}}}, {"c", nullptr}}}, {"B", 2}};
  EXPECT_EQ(event_payload_text(nested), R"({"B":2,"a":{"c":null,"d":[1,{"y":"é","z":0}]},"b":1})");
}

TEST(RunEventCommand, LogsFailuresAndCodesOtherThanZeroOnly) {
  BackendTimings patient = fast_timings();
  patient.event_timeout = 60s;
  BackendSandbox s(patient);
  fixtures::write_scenario(s.data, {{"event", {{"byName",
                                                {{"app_launch", {{"output", " bad \n"}, {"exitCode", 3}}},
                                                 {"slow", {{"sleepMs", 20000}}}}}}}});
  // Only the slow event runs against a record of the same back end with a short time-out: the
  // others must end by themselves however long the runtime takes to start on a loaded machine.
  BackendTimings impatient = patient;
  impatient.event_timeout = 300ms;
  const auto short_wait = make_backend({s.dir.path() / "res", DataLayout(s.data), s.backend->address->port(), kTestToken, std::nullopt,
                                        std::nullopt, impatient});
  run_event_command(*s.backend, "fine", {{"x", 1}});
  run_event_command(*s.backend, "app_launch", {{"cold", true}});
  run_event_command(*short_wait, "slow", {{"x", 1}});
  EXPECT_THAT(log_lines(s.data), ElementsAre("event app_launch: код Some(3) bad",
                                             R"(event slow: event slow {"x":1} не ответил за 300ms)"));
  // The slow one may be killed before its script has written its line.
  const auto events = journal_events(s.data, "event");
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0]["name"], "fine");
  EXPECT_EQ(events[0]["payloadRaw"], R"({"x":1})");
  EXPECT_EQ(events[0]["payloadCanonical"], true);
  EXPECT_EQ(events[1]["name"], "app_launch");
}

TEST(SendBackendEvent, ReturnsAtOnceAndTwoEventsRunAtTheSameTime) {
  BackendTimings timings = fast_timings();
  timings.event_timeout = 10s;  // the commands sleep longer than the tests' usual time-out
  BackendSandbox s(timings);
  fixtures::write_scenario(s.data, {{"event", {{"sleepMs", 2000}}}});
  send_backend_event(s.backend, "one", {{"n", 1}});
  send_backend_event(s.backend, "two", {{"n", 2}});
  // Both calls returned before either command could end (each sleeps 2 s once it runs).
  EXPECT_TRUE(journal_events(s.data, "exit", "event").empty());
  ASSERT_TRUE(fixtures::wait_until([&] { return journal_events(s.data, "exit", "event").size() == 2; }));
  const auto starts = journal_events(s.data, "start", "event");
  ASSERT_EQ(starts.size(), 2u);
  // The second began while the first still slept.
  EXPECT_LT(std::abs(starts[1]["t"].get<std::int64_t>() - starts[0]["t"].get<std::int64_t>()), 2000);
}

TEST(RunBackendCommand, OnceTheStopHasBegunNoCommandOrEventStarts) {
  BackendSandbox s;
  stop_backend(*s.backend, [] { return false; });
  const auto status = run_backend_command(*s.backend, {"status", "--json"}, "tray", 20s, true);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "не запустился php: бэкенд останавливается");
  EXPECT_EQ(tag_log(s.data, "tray"), "");  // nothing ran, so no output entry either

  run_event_command(*s.backend, "app_launch", {{"cold", true}});
  EXPECT_TRUE(log_has(s.data, "event app_launch: не запустился php: бэкенд останавливается"));
  EXPECT_TRUE(fixtures::read_journal(s.data).empty());
}

// The names and payloads of the events the fake back end received, in name order.
std::vector<std::pair<std::string, std::string>> received_events(const fs::path& data) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : journal_events(data, "event")) out.emplace_back(e["name"], e["payloadRaw"]);
  std::sort(out.begin(), out.end());
  return out;
}

struct LifecycleRun {
  std::atomic<int> loop_calls{0};
};

void run_lifecycle(BackendSandbox& s, LifecycleRun& run, const fs::path& crash_flag, bool whats_new) {
  report_lifecycle_events(crash_flag, whats_new, s.backend, [&run] { run.loop_calls++; });
  ASSERT_TRUE(fixtures::wait_until([&] { return run.loop_calls == 1; }));
}

TEST(ReportLifecycleEvents, LaunchCrashAndUpdateThenTheStatusLoop) {
  BackendSandbox s;
  const fs::path flag = s.data / "crash.flag";
  fixtures::write_file(flag, "panic");
  LifecycleRun run;
  run_lifecycle(s, run, flag, true);
  EXPECT_FALSE(fs::exists(flag));
  ASSERT_TRUE(fixtures::wait_until([&] { return journal_events(s.data, "exit", "event").size() == 3; }));
  using Event = std::pair<std::string, std::string>;
  EXPECT_THAT(received_events(s.data),
              ElementsAre(Event{"app_crash", R"({"error_code":"E_SHELL_PANIC"})"}, Event{"app_launch", R"({"cold":true})"},
                          Event{"update", R"({"action":"installed","to_version":"0.10.0"})"}));
}

TEST(ReportLifecycleEvents, WithoutACrashMarkerOnlyTheLaunch) {
  BackendSandbox s;
  LifecycleRun run;
  run_lifecycle(s, run, s.data / "crash.flag", false);
  ASSERT_TRUE(fixtures::wait_until([&] { return journal_events(s.data, "exit", "event").size() == 1; }));
  using Event = std::pair<std::string, std::string>;
  EXPECT_THAT(received_events(s.data), ElementsAre(Event{"app_launch", R"({"cold":true})"}));
}

TEST(ReportLifecycleEvents, AMarkerThatCannotBeRemovedIsStillReported) {
  BackendSandbox s;
  const fs::path flag = s.data / "crash.flag";
  fixtures::write_file(flag / "inside", "x");  // a folder with content: removing it fails
  LifecycleRun run;
  run_lifecycle(s, run, flag, false);
  ASSERT_TRUE(fixtures::wait_until([&] { return journal_events(s.data, "exit", "event").size() == 2; }));
  EXPECT_EQ(received_events(s.data).at(0).first, "app_crash");
  EXPECT_TRUE(fs::exists(flag));
}

TEST(ReportLifecycleEvents, AStopDuringThePauseSendsNothingAndKeepsTheMarker) {
  BackendSandbox s;
  const fs::path flag = s.data / "crash.flag";
  fixtures::write_file(flag, "panic");
  s.backend->timings.lifecycle_delay = std::chrono::seconds(60);
  s.backend->shutting_down = true;
  s.backend->wake.notify();
  LifecycleRun run;
  report_lifecycle_events(flag, true, s.backend, [&run] { run.loop_calls++; });
  EXPECT_EQ(run.loop_calls, 0);
  EXPECT_TRUE(fs::exists(flag));
  EXPECT_EQ(s.backend->events_in_flight.load(), 0);
  EXPECT_TRUE(fixtures::read_journal(s.data).empty());
}

}  // namespace
}  // namespace pk::backend
