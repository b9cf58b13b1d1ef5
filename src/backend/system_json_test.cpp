/*
 * Checks the text functions and refresh_plan with fixed values, and the writer loop and the
 * refresh thread by running them against a temporary data folder. Sandbox ties a back end with
 * short timings to a monitor, whose sources come from a fake or gated machine. The writer runs
 * through WriterThread, either on the real clock with a 20 ms cycle or on a fake clock that the
 * test advances. The refresh test holds the thread inside a process sample to make overlapping
 * requests certain. The expected lines are Russian with a decimal comma, so they depend on the UI
 * language in force.
 */
#include "backend/system_json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <future>
#include <limits>
#include <mutex>

#include "backend/backend.h"
#include "backend/resources_test_support.h"
#include "backend/stop.h"
#include "platform/testing/fake_clock.h"
#include "platform/testing/temp_dir.h"
#include "core/time_util.h"
#include "platform/testing/wait.h"

namespace pk::backend {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::FakeMachine;

// The default sample shows that a missing battery percent is written as null and not left out; the
// second sample gives every written field a value of its own, so that swapped fields would show.
TEST(SystemJsonText, CompactSortedNoLineEnd) {
  ResourceSample s;
  EXPECT_EQ(system_json_text(s, 0),
            R"({"at":0,"battery":{"onAc":true,"percent":null},"memory":{"pressure":"","swapMb":0,"totalMb":0,"usedMb":0}})");
  s.battery = {false, 7};
  // The order is total, used, swap and pressure, unlike the byte order of the keys in the file.
  s.memory = {32000, 29000, 2048, "warn"};
  s.app.cpu = 12.5;  // CPU figures are not written
  s.ollama = {3.5, 4000, true};
  EXPECT_EQ(
      system_json_text(s, 1765432100),
      R"({"at":1765432100,"battery":{"onAc":false,"percent":7},"memory":{"pressure":"warn","swapMb":2048,"totalMb":32000,"usedMb":29000}})");
}

// Covers the three texts and the rounding at their edges: 100 MiB is 0.098 GiB and shows as 0,1,
// while 99.5 % shows as 100. The last case pairs a stopped server with a size of 5000, which must
// not appear, and a CPU figure that is not a number.
TEST(ResourcesLine, TheThreeTextsAndTheirNumbers) {
  const auto sample = [](bool running, std::uint64_t mem_mb, double combined) {
    ResourceSample s;
    s.ollama = {0, mem_mb, running};
    s.combined_cpu = combined;
    return s;
  };
  const struct {
    ResourceSample s;
    const char* want;
  } cases[] = {
      {sample(true, 1536, 12.4), "Модель: 1,5 ГБ · процессор 12%"},
      {sample(true, 100, 0), "Модель: 0,1 ГБ · процессор 0%"},
      {sample(true, 2458, 99.5), "Модель: 2,4 ГБ · процессор 100%"},
      {sample(true, 3814, 0.5), "Модель: 3,7 ГБ · процессор 1%"},
      {sample(true, 0, 3), "Модель не загружена · процессор 3%"},
      {sample(false, 0, 0.8), "Модель не запущена · процессор 1%"},
      {sample(false, 5000, std::nan("")), "Модель не запущена · процессор 0%"},
  };
  for (const auto& c : cases) EXPECT_EQ(resources_line(c.s), c.want);
}

TEST(ResourcesLine, NumberForms) {
  EXPECT_EQ(gigabytes_text(0), "0,0");
  EXPECT_EQ(gigabytes_text(1024 * 1000), "1000,0");
  // Rounding halves to even would give 2 here.
  EXPECT_EQ(whole_percent_text(2.5), "3");
  // Rounding gives negative zero; the conversion to an integer drops the sign, so no "-0" appears.
  EXPECT_EQ(whole_percent_text(-0.4), "0");
  // Both this value and infinity lie beyond the integer range and must be clamped before the
  // conversion.
  EXPECT_EQ(whole_percent_text(1e300), "9223372036854775807");
  EXPECT_EQ(whole_percent_text(std::numeric_limits<double>::infinity()), "9223372036854775807");
}

// The combined figure must be neither the sum of two rounded numbers nor the sum of two
// overlapping groups. In the first case 0.4 and 0.4 would each round to 0, but together they give
// 0.8 and show as 1. In the second, adding the groups would give 1.6 + 1.2 = 2.8 and show as 3
// instead of 2.
TEST(ResourcesLine, EachProcessCountsOnceInTheLine) {
  // CPU seconds over 10 s on one processor: 0.04 s is 0.4 %.
  const CpuState before{SteadyTime{}, {}};
  const struct {
    const char* what;
    std::vector<ProcessEntry> processes;
    double app, ollama;
    const char* want;
  } cases[] = {
      // The app's 0.4 % and a model server of the user's own at 0.4 %: 0.8 shows as 1.
      {"apart", {{"php", 200, 100, 0, 0.04}, {"ollama", 300, 1, 0, 0.04}}, 0.4, 0.4, "1"},
      // The shell's own model server at 1.2 % is in both groups: 1.6 in all, not 2.8.
      {"shared", {{"php", 200, 100, 0, 0.04}, {"ollama", 201, 100, 0, 0.12}}, 1.6, 1.2, "2"},
  };
  for (const auto& c : cases) {
    // The shell's pid is 100, so entries with that parent belong to the app. The earlier state
    // lists no processes, and all their CPU time counts: 0.12 s over 10 s on one processor is 1.2
    // %.
    const auto f = process_figures(c.processes, 100, before, SteadyTime{} + 10s, 1);
    ResourceSample s;
    s.app = f.app;
    s.ollama = f.ollama;
    s.combined_cpu = f.combined_cpu;
    EXPECT_DOUBLE_EQ(s.app.cpu, c.app) << c.what;
    EXPECT_DOUBLE_EQ(s.ollama.cpu, c.ollama) << c.what;
    // The entries have no memory, so the running server is reported as not loaded.
    EXPECT_EQ(resources_line(s), std::string("Модель не загружена · процессор ") + c.want + "%") << c.what;
  }
}

// The ages sit on both sides of each threshold; 1999 ms and 9999 ms show that fractions of a
// second are cut off, not rounded.
TEST(RefreshPlan, ByTheAgeOfTheLastProcessSample) {
  const SteadyTime now = SteadyTime{} + 1000s;
  const struct {
    std::optional<std::chrono::milliseconds> age;
    RefreshPlan want;
  } cases[] = {
      {std::nullopt, RefreshPlan::sample_twice}, {0ms, RefreshPlan::none},
      {1000ms, RefreshPlan::none},               {1999ms, RefreshPlan::none},
      {2000ms, RefreshPlan::sample_once},        {9000ms, RefreshPlan::sample_once},
      {9999ms, RefreshPlan::sample_once},        {10000ms, RefreshPlan::sample_twice},
      {60000ms, RefreshPlan::sample_twice},
  };
  for (const auto& c : cases) {
    const auto last = c.age ? std::optional(now - *c.age) : std::nullopt;
    // A failure in the case without a previous sample is labelled -1.
    EXPECT_EQ(refresh_plan(last, now), c.want) << (c.age ? c.age->count() : -1);
  }
}

// A back end in a temporary data folder and a monitor of the given sources.
struct Sandbox {
  // The members are built in the order of their declaration: the folder exists before the layout
  // points into it, and it is destroyed after the back end and monitor shares held here.
  explicit Sandbox(std::shared_ptr<ResourceMonitor> resource_monitor,
                   platform::WaitClock& clock = platform::system_wait_clock())
      : backend(std::make_shared<Backend>(clock)), monitor(std::move(resource_monitor)) {
    backend->layout = DataLayout(tmp.path());
    backend->log = make_log(backend->layout);
    // Short timings let tests on the real clock see several cycles within 100 ms.
    backend->timings.system_json_interval = 20ms;
    backend->timings.resources_resample_gap = 10ms;
  }
  pk::testing::TempDir tmp;
  std::shared_ptr<Backend> backend;
  std::shared_ptr<ResourceMonitor> monitor;
};

// The thread of write_system_json_loop; ended() waits for it with a generous deadline.
struct WriterThread {
  // A future from std::async waits for its task when destroyed, so the back end must be told to
  // stop before this object goes out of scope.
  explicit WriterThread(const Sandbox& box)
      : done(std::async(std::launch::async,
                        [backend = box.backend, monitor = box.monitor] { write_system_json_loop(*backend, *monitor); })) {}
  bool ended() { return done.wait_for(20s) == std::future_status::ready; }
  std::future<void> done;
};

// Polls until the condition holds, so a passing test waits only as long as it needs and the
// deadline matters only on failure.
bool eventually(const std::function<bool()>& condition) { return pk::testing::wait_until(condition, 20s); }

// Follows one writer through a normal write, an obstacle it clears, an obstacle it can't clear,
// recovery and the stop. Each step changes the memory load or removes the file first, so that the
// awaited content can only come from a later write.
TEST(SystemJsonWriter, WritesTheFileWholeAndEndsOnceTheBackEndStops) {
  // The memory figures change while the writer runs: their source is read under a lock.
  Guarded<platform::MemoryStatus> memory(platform::MemoryStatus{16ull << 30, 4ull << 30, 3ull << 20, 25});
  FakeMachine m;
  auto monitor = m.monitor();
  // The fake machine's sources are copied and two of them replaced, then a new monitor is built
  // from the result. The memory source refers to the local above, which is declared before the
  // writer and so outlives its thread.
  ResourceSources sources = monitor->sources;
  sources.memory = [&memory] { return std::optional(memory.get()); };
  sources.power = [] { return std::optional(platform::PowerStatus{}); };
  Sandbox box(std::make_shared<ResourceMonitor>(sources, 4.0));
  const fs::path file = box.tmp.path() / "system.json";
  const std::int64_t before = unix_now();
  WriterThread writer(box);
  ASSERT_TRUE(eventually([&] { return fs::exists(file); }));
  const std::string text = pk::testing::read_text(file);
  const auto doc = nlohmann::json::parse(text);
  EXPECT_GE(doc["at"].get<std::int64_t>(), before);
  // The figures are constant up to here, so a snapshot taken now, with the time read back from the
  // file, must give the same bytes.
  EXPECT_EQ(text, system_json_text(resource_snapshot(*box.monitor), doc["at"].get<std::int64_t>()));
  EXPECT_NE(text.find(R"("battery":{"onAc":true,"percent":null})"), std::string::npos);
  // The source reports bytes and the file MiB: 16 << 30 becomes 16384, 4 << 30 becomes 4096 and 3
  // << 20 becomes 3.
  EXPECT_NE(text.find(R"("memory":{"pressure":"normal","swapMb":3,"totalMb":16384,"usedMb":4096})"), std::string::npos);

  // A folder left in the temporary file's place is cleared, and the write goes through.
  fs::create_directories(box.tmp.path() / "system.json.tmp" / "inner");
  memory.with([](platform::MemoryStatus& status) { status.load = 96; });
  ASSERT_TRUE(eventually([&] { return pk::testing::read_text(file).find("critical") != std::string::npos; }));
  // A folder in the file's own place: every write fails and the loop goes on.
  fs::remove(file);
  fs::create_directory(file);
  memory.with([](platform::MemoryStatus& status) { status.load = 25; });
  // About five cycles pass, each with a failed write.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(fs::is_directory(file));
  fs::remove(file);
  ASSERT_TRUE(eventually([&] { return pk::testing::read_text(file).find("normal") != std::string::npos; }));

  // Only the flag is set, without a wake; the loop sees it by the end of its 20 ms wait at the
  // latest.
  box.backend->shutting_down = true;
  EXPECT_TRUE(writer.ended());
  // With the file gone, any write after the stop would bring it back and be seen.
  fs::remove(file);
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(fs::exists(box.tmp.path() / "system.json.tmp"));
}

// Uses the fake clock to check the real interval without waiting for it: next_wait returns once
// the loop has begun a wait, which means that the write before it is over.
TEST(SystemJsonWriter, WritesEveryThirtySecondsAndTheStopEndsTheWaitWithoutAnotherFile) {
  FakeMachine m;
  pk::testing::FakeClock clock;
  clock.hold_waits();
  Sandbox box(m.monitor(), clock);
  // Sandbox has shortened the interval, so the default is put back.
  box.backend->timings.system_json_interval = BackendTimings{}.system_json_interval;
  const fs::path file = box.tmp.path() / "system.json";
  WriterThread writer(box);
  ASSERT_EQ(clock.next_wait(), 30s);
  EXPECT_TRUE(fs::exists(file));  // the first file comes before the first wait
  // Removed so that its return proves a second write.
  fs::remove(file);
  clock.advance(30s);
  ASSERT_EQ(clock.next_wait(), 30s);
  EXPECT_TRUE(fs::exists(file));
  fs::remove(file);
  // Stops 12 s into a 30 s wait, leaving 18 s that must not be waited out.
  clock.advance(12s);
  stop_backend(*box.backend, [] { return false; });
  EXPECT_TRUE(writer.ended());
  // The first full wait of 30 s plus the 12 s advanced in the second.
  EXPECT_EQ(clock.slept(), 42s);  // woken by the stop, not by time
  EXPECT_FALSE(fs::exists(file));
}

// Process samples that wait at a gate, for the refresh thread's tests.
struct GatedMachine {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  int samples = 0;
  // Time moves only through advance, so the two samples of one refresh carry the same time however
  // long the real gap is.
  SteadyTime now = SteadyTime{} + 1000s;

  std::shared_ptr<ResourceMonitor> monitor() {
    ResourceSources s;
    s.processes = [this] {
      std::unique_lock lock(mutex);
      // The wait releases the mutex, so the test can read the count or open the gate while the
      // refresh thread is held here.
      cv.wait(lock, [this] { return open; });
      ++samples;
      return std::optional(test_support::snapshot(1, 1, 1));
    };
    // Memory, power and the model server's answer report nothing, which leaves the process samples
    // as the only figures.
    s.memory = [] { return std::optional<platform::MemoryStatus>(); };
    s.power = [] { return std::optional<platform::PowerStatus>(); };
    s.model_server_ps = [] { return std::optional<std::string>(); };
    s.now = [this] {
      std::lock_guard lock(mutex);
      return now;
    };
    s.own_pid = test_support::kShell;
    return std::make_shared<ResourceMonitor>(std::move(s), 4.0);
  }
  // The gate is never closed again, so later samples pass without waiting.
  void open_gate() {
    {
      std::lock_guard lock(mutex);
      open = true;
    }
    cv.notify_all();
  }
  int sample_count() {
    std::lock_guard lock(mutex);
    return samples;
  }
  void advance(std::chrono::milliseconds by) {
    std::lock_guard lock(mutex);
    now += by;
  }
};

// Walks through the refresh plans by moving the fake clock between requests, counting samples and
// lines separately: a refresh that samples nothing must still show its line.
TEST(ResourcesRefresh, ManyRequestsStartOneRefreshWhichSamplesByAge) {
  GatedMachine m;
  Sandbox box(m.monitor());
  std::mutex lines_mutex;
  std::vector<std::string> lines;
  // The sink runs on the refresh thread and refers to locals of this test, so each refresh must be
  // over before they go out of scope.
  const ResourcesLineSink show = [&](const ResourceSample& sample) {
    std::lock_guard lock(lines_mutex);
    lines.push_back(resources_line(sample));
  };
  const auto line_count = [&] {
    std::lock_guard lock(lines_mutex);
    return lines.size();
  };
  const auto refresh_and_wait = [&] {
    request_resources_refresh(box.backend, box.monitor, show);
    // The flag is cleared after the sink returns, so once it reads false the line is already
    // stored.
    return eventually([] { return !resources_refresh_running(); });
  };

  // Six requests while the first refresh waits in its sample: one thread, one line.
  for (int i = 0; i < 6; ++i) request_resources_refresh(box.backend, box.monitor, show);
  // Certain to hold, because the one refresh can't pass the closed gate.
  EXPECT_TRUE(resources_refresh_running());
  EXPECT_EQ(line_count(), 0u);  // nothing changes before the refresh has sampled
  m.open_gate();
  ASSERT_TRUE(eventually([] { return !resources_refresh_running(); }));
  EXPECT_EQ(m.sample_count(), 2);  // no sample before: two
  ASSERT_EQ(line_count(), 1u);
  EXPECT_EQ(lines.back(), "Модель: 0,9 ГБ · процессор 0%");  // the CPU of the second sample is 0: nothing ran

  // Within 2 s of that sample: the line only.
  ASSERT_TRUE(refresh_and_wait());
  EXPECT_EQ(m.sample_count(), 2);
  EXPECT_EQ(line_count(), 2u);
  m.advance(5s);  // 2 to 9 s: one sample
  ASSERT_TRUE(refresh_and_wait());
  // The age is 5 s, so the count goes from 2 to 3.
  EXPECT_EQ(m.sample_count(), 3);
  m.advance(10s);  // 10 s or more: two again
  ASSERT_TRUE(refresh_and_wait());
  // The age is 10 s, so the count goes from 3 to 5.
  EXPECT_EQ(m.sample_count(), 5);
  // One line for each of the four refreshes, including the one that took no sample.
  EXPECT_EQ(line_count(), 4u);
}

}  // namespace
}  // namespace pk::backend
