#include "backend/stop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "backend/backend_test_support.h"
#include "backend/supervise.h"
#include "platform/process.h"

namespace pk::backend {
namespace {

using namespace test_support;
using fixtures::journal_events;
using nlohmann::json;
using ::testing::ElementsAre;

using Clock = std::chrono::steady_clock;

// How long the call took.
std::chrono::milliseconds timed_stop(Backend& b, bool system_shutting_down) {
  const auto begin = Clock::now();
  stop_backend(b, [=] { return system_shutting_down; });
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin);
}

// Timings whose grace no load can use up: a stop that returns before it ended without waiting it out.
BackendTimings long_grace_timings() {
  BackendTimings t = fast_timings();
  t.stop_grace = std::chrono::minutes(10);
  return t;
}

// serve and worker under their supervisors, both started.
struct RunningBackend {
  explicit RunningBackend(const nlohmann::json& worker_scenario, BackendTimings t = fast_timings()) : s(t) {
    fixtures::write_scenario(s.data, {{"worker", worker_scenario}});
    serve.emplace(supervise_component, s.backend->component("serve"), s.backend);
    worker.emplace(supervise_component, s.backend->component("worker"), s.backend);
    EXPECT_TRUE(fixtures::wait_until([&] {
      return journal_events(s.data, "listening").size() == 1 && journal_events(s.data, "start", "worker").size() == 1;
    }));
    worker_pid = journal_events(s.data, "start", "worker").at(0)["pid"].get<std::uint32_t>();
  }
  BackendSandbox s;
  std::optional<SupervisorThread> serve, worker;
  std::uint32_t worker_pid = 0;
};

TEST(StopBackend, WithNoChildLeftItWritesWorkerStopLogsOnlyStoppedAndReturnsAtOnce) {
  BackendSandbox s;
  std::atomic<int> asked{0};
  stop_backend(*s.backend, [&] { return ++asked > 0; });
  EXPECT_EQ(asked, 0);  // nothing to wait for: the system is not even asked, nothing polled
  EXPECT_EQ(fixtures::read_file(s.data / "worker.stop"), "stop");
  EXPECT_THAT(log_lines(s.data), ElementsAre("stopped"));
  EXPECT_TRUE(s.backend->stopped && s.backend->shutting_down);

  // Only the first call works.
  fs::remove(s.data / "worker.stop");
  stop_backend(*s.backend, [] { return false; });
  EXPECT_FALSE(fs::exists(s.data / "worker.stop"));
  EXPECT_THAT(log_lines(s.data), ElementsAre("stopped"));
}

TEST(StopBackend, ServeIsKilledAtOnceAndAWorkerThatHonoursTheStopEndsWithinThePoll) {
  RunningBackend r(json{{"pollMs", 20}}, long_grace_timings());
  const auto took = timed_stop(*r.s.backend, false);
  // The wait ends as soon as nothing is alive and the supervisors have written their exit lines,
  // not when the grace is over (it is far longer than any load makes the worker's 20 ms poll).
  EXPECT_LT(took, r.s.backend->timings.stop_grace) << took.count();
  // The supervisors' exit lines are written before the call returns (the process may end then).
  EXPECT_THAT(log_lines(r.s.data), ::testing::IsSupersetOf({"serve exit Ok(None)", "worker exit Ok(Some(0))"}));
  EXPECT_EQ(journal_events(r.s.data, "worker-stop-seen").size(), 1u);
  EXPECT_TRUE(r.serve->ends_within(1s));
  EXPECT_TRUE(r.worker->ends_within(1s));
  EXPECT_TRUE(journal_events(r.s.data, "exit", "serve").empty());  // killed, never asked
  const auto worker_exit = journal_events(r.s.data, "exit", "worker");
  ASSERT_EQ(worker_exit.size(), 1u);
  EXPECT_EQ(worker_exit[0]["code"], 0);
  const auto lines = log_lines(r.s.data);
  EXPECT_THAT(lines, ::testing::Contains("serve exit Ok(None)"));
  EXPECT_THAT(lines, ::testing::Contains("worker exit Ok(Some(0))"));
  EXPECT_THAT(lines, ::testing::Contains("stopped"));
  for (const auto& l : lines) EXPECT_THAT(l, ::testing::Not(::testing::HasSubstr("SIGKILL")));
  EXPECT_EQ(fixtures::read_file(r.s.data / "children.pid"), "");
  // Ends while stopping are no crashes.
  EXPECT_FALSE(fixtures::wait_until([&] { return !journal_events(r.s.data, "event").empty(); }, 300ms));
}

TEST(StopBackend, AWorkerThatIgnoresTheStopIsKilledAfterTheGrace) {
  RunningBackend r(json{{"ignoreStop", true}});
  const auto took = timed_stop(*r.s.backend, false);
  EXPECT_GE(took, r.s.backend->timings.stop_grace);
  // Killed once the grace is over: the worker never ends by itself, so the kill line and its end
  // show that the wait stopped there (how soon after is a figure for the bench, not for a test).
  EXPECT_TRUE(gone_soon(r.worker_pid));
  const auto lines = log_lines(r.s.data);
  const auto kill_line = std::find(lines.begin(), lines.end(), "pid=" + std::to_string(r.worker_pid) + " SIGKILL");
  ASSERT_NE(kill_line, lines.end());
  const auto exit_line = std::find(lines.begin(), lines.end(), "worker exit Ok(None)");
  ASSERT_NE(exit_line, lines.end());
  EXPECT_EQ(std::find(lines.begin(), lines.end(), "stopped") - exit_line, 1);
  EXPECT_LT(kill_line, exit_line);
  EXPECT_TRUE(r.worker->ends_within(1s));
}

TEST(StopBackend, WhileTheSystemShutsDownNothingIsWaitedFor) {
  RunningBackend r(json{{"ignoreStop", true}}, long_grace_timings());
  // A worker that ignores the stop is not given its grace.
  EXPECT_LT(timed_stop(*r.s.backend, true), r.s.backend->timings.stop_grace);
  EXPECT_TRUE(gone_soon(r.worker_pid));
  EXPECT_THAT(log_lines(r.s.data), ::testing::Contains("pid=" + std::to_string(r.worker_pid) + " SIGKILL"));
}

TEST(StopBackend, ACallWhileTheFirstStillWaitsReturnsOnlyWhenTheWorkIsDone) {
  RunningBackend r(json{{"ignoreStop", true}});
  std::thread first([&] { stop_backend(*r.s.backend, [] { return false; }); });
  // worker.stop is written under the lock: the first call holds it now.
  ASSERT_TRUE(fixtures::wait_until([&] { return fs::exists(r.s.data / "worker.stop"); }));
  stop_backend(*r.s.backend, [] { return false; });
  // Back already: the first call has killed the worker and finished.
  EXPECT_THAT(log_lines(r.s.data), ::testing::Contains("stopped"));
  first.join();
  const auto lines = log_lines(r.s.data);
  EXPECT_TRUE(gone_soon(r.worker_pid));
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "stopped"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "pid=" + std::to_string(r.worker_pid) + " SIGKILL"), 1);
}

}  // namespace
}  // namespace pk::backend
