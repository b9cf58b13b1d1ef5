#include "backend/resources.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "backend/backend.h"
#include "backend/resources_test_support.h"

namespace pk::backend {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using test_support::FakeMachine;
using test_support::kShell;
using test_support::snapshot;

TEST(DescendantPids, WalksTheTreeBelowTheShellOnly) {
  const std::vector<ProcessEntry> procs = {
      {"systemd", 1, 0}, {"pelikord", kShell, 1},  {"php", 200, kShell}, {"php", 201, 200},
      {"orphan", 202, kShell}, {"other", 300, 1},   {"child", 301, 300},
      // A link back to the shell and a cycle below it end the walk and keep the shell out.
      {"odd", kShell, 201}, {"loop-a", 400, 401}, {"loop-b", 401, 400}, {"under", 402, 202},
  };
  EXPECT_THAT(descendant_pids(procs, kShell), ElementsAre(200, 201, 202, 402));
  EXPECT_THAT(descendant_pids(procs, 400), ElementsAre(401));  // 400 is in the cycle, not its own descendant
  EXPECT_THAT(descendant_pids(procs, 999), IsEmpty());
}

TEST(ResourcesReply, MembersInOrderAndUnusableFiguresAsNull) {
  // The start values: what the pages read before the first sample.
  EXPECT_EQ(resources_reply_json(ResourceSample{}),
            R"({"pelikord":{"cpu":0.0,"memMb":0},"ollama":{"cpu":0.0,"memMb":0,"running":false},)"
            R"("battery":{"onAc":true,"percent":null},"memory":{"totalMb":0,"usedMb":0,"swapMb":0,"pressure":""}})");
  ResourceSample s;
  s.app = {12.3, 512};
  s.ollama = {std::nan(""), 4096, true};
  s.battery = {false, 57};
  s.memory = {16384, 9000, 12, "warn"};
  s.combined_cpu = 40;  // the tray's figure: not part of the reply
  EXPECT_EQ(resources_reply_json(s),
            R"({"pelikord":{"cpu":12.3,"memMb":512},"ollama":{"cpu":null,"memMb":4096,"running":true},)"
            R"("battery":{"onAc":false,"percent":57},"memory":{"totalMb":16384,"usedMb":9000,"swapMb":12,"pressure":"warn"}})");
}

TEST(IsOllamaProcess, FirstWordLastComponentAnyCase) {
  const struct {
    const char* name;
    bool want;
  } cases[] = {
      {"ollama", true},          {"ollama.exe", true},          {"OLLAMA", true},
      {"ollama-runner", true},   {"ollama_llama_server", true}, {"  Ollama serve", true},
      {"/usr/bin/ollama", true}, {"C:\\x\\ollama.exe", true},   {"ollama\tmore", true},
      {"ollam", false},          {"my-ollama", false},          {"php ollama", false},
      {"", false},               {"   ", false},                {"/ollama/php", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_ollama_process(c.name), c.want) << '"' << c.name << '"';
}

TEST(SumModelSizes, CountsOnlyNonNegativeIntegers) {
  EXPECT_EQ(sum_model_sizes(json::parse(R"([{"size":3000000000},{"size":1000000000}])")), 4000000000u);
  EXPECT_EQ(sum_model_sizes(json::parse(
                R"([{"size":-5},{"size":1.5},{"size":"7"},{"size":null},{},7,"x",[1],{"size":2},{"size":18446744073709551615}])")),
            UINT64_MAX);  // never wraps to a small figure
  EXPECT_EQ(sum_model_sizes(json::parse(R"([{"size":-5},{"size":2.0},{"name":"a"},{"size":10}])")), 10u);
  EXPECT_EQ(sum_model_sizes(json::array()), 0u);
}

TEST(LoadedModelBytes, TheBodyAfterTheBlankLine) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n";
  const struct {
    std::string answer;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {head + R"({"models":[{"size":3000000000},{"size":1000000000}]})", 4000000000u},
      {head + R"({"models":[]})", 0u},
      {"HTTP/1.1 500 Oops\r\n\r\n" + std::string(R"({"models":[{"size":9}]})"), 9u},  // the status is not looked at
      {head + R"({"models":{}})", std::nullopt},
      {head + R"({"other":[]})", std::nullopt},
      {head + R"([{"size":1}])", std::nullopt},
      {head + "x", std::nullopt},
      {"HTTP/1.1 200 OK\r\n" + std::string(R"({"models":[]})"), std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(loaded_model_bytes(c.answer), c.want) << c.answer;
}

TEST(MemoryFigures, PressureFromTheLoadAndMiBFloored) {
  const struct {
    unsigned load;
    const char* pressure;
  } loads[] = {{0, "normal"}, {84, "normal"}, {85, "warn"}, {90, "warn"}, {94, "warn"}, {95, "critical"}, {100, "critical"}};
  for (const auto& l : loads) {
    const auto m = memory_figures({(16ull << 30) + 5, (3ull << 20) - 1, (5ull << 20) + 7, l.load});
    EXPECT_EQ(m.pressure, l.pressure) << l.load;
    EXPECT_EQ(m.total_mb, 16384u);
    EXPECT_EQ(m.used_mb, 2u);
    EXPECT_EQ(m.swap_mb, 5u);
  }
}

// Times on a fake clock.
struct Tick {
  SteadyTime t0 = SteadyTime{} + 1000s;
  SteadyTime at(std::chrono::milliseconds ms) const { return t0 + ms; }
};

TEST(ProcessFigures, CpuOnlyAgainstASampleMoreThanHalfASecondOld) {
  const Tick clock;
  const double cpus = 4;
  // First sample: no previous one, memory only.
  auto f = process_figures(snapshot(1, 1, 1), kShell, std::nullopt, clock.at(0ms), cpus);
  EXPECT_EQ(f.app.cpu, 0);
  EXPECT_EQ(f.ollama.cpu, 0);
  EXPECT_EQ(f.combined_cpu, 0);
  EXPECT_EQ(f.app.mem_mb, 400u);      // 200 and 201; not the shell itself
  EXPECT_EQ(f.ollama.mem_mb, 900u);   // 201 and 300, floored
  EXPECT_TRUE(f.ollama.running);
  const CpuState first = cpu_state_of(snapshot(1, 1, 1), clock.at(0ms));

  // 0.3 s later: still no CPU figures, though the processes ran.
  f = process_figures(snapshot(1.2, 1.3, 1.1), kShell, first, clock.at(300ms), cpus);
  EXPECT_EQ(f.app.cpu, 0);
  EXPECT_EQ(f.ollama.cpu, 0);
  const CpuState second = cpu_state_of(snapshot(1.2, 1.3, 1.1), clock.at(300ms));

  // 1 s after the second: measured from it. php 0.4 s and the own model server 1 s of CPU (both in
  // the app), the user's model server 2 s; 4 processors.
  f = process_figures(snapshot(1.6, 2.3, 3.1), kShell, second, clock.at(1300ms), cpus);
  EXPECT_DOUBLE_EQ(f.app.cpu, 35.0);       // (0.4 + 1.0) / 4 × 100
  EXPECT_DOUBLE_EQ(f.ollama.cpu, 75.0);    // (1.0 + 2.0) / 4 × 100
  EXPECT_DOUBLE_EQ(f.combined_cpu, 85.0);  // 0.4 + 1.0 + 2.0, each process once
  EXPECT_LT(f.combined_cpu, f.app.cpu + f.ollama.cpu);
}

TEST(ProcessFigures, NewProcessesCountWithAllTheirTimeAndNothingGoesNegative) {
  const Tick clock;
  const CpuState before{clock.at(0ms), {{200, 5.0}, {201, 7.0}}};
  std::vector<ProcessEntry> now = {
      {"php", 200, kShell, 0, 4.0},     // a reused pid with less time than before: 0, not negative
      {"ollama", 201, kShell, 0, 7.5},  // 0.5 s
      {"php", 202, 200, 0, 1.5},        // new since the last sample: all of its 1.5 s
  };
  const auto f = process_figures(now, kShell, before, clock.at(2000ms), 1);
  EXPECT_DOUBLE_EQ(f.app.cpu, 100.0);  // (0 + 0.5 + 1.5) / 2 s
  EXPECT_DOUBLE_EQ(f.ollama.cpu, 25.0);
  EXPECT_DOUBLE_EQ(f.combined_cpu, 100.0);

  // To the nearest tenth: 1/3 s of CPU over 1 s on one processor.
  const auto third = process_figures({{"php", 200, kShell, 0, 5.0 + 1.0 / 3}}, kShell, before, clock.at(1000ms), 1);
  EXPECT_DOUBLE_EQ(third.app.cpu, 33.3);
}

TEST(ProcessFigures, NoModelServerProcess) {
  const auto f = process_figures({{"php", 200, kShell, 2048, 1}}, kShell, std::nullopt, SteadyTime{}, 2);
  EXPECT_FALSE(f.ollama.running);
  EXPECT_EQ(f.ollama.mem_mb, 0u);
  EXPECT_EQ(f.app.mem_mb, 2u);
  // A process of another user with the model server's name is not counted, nor asked for models.
  const auto other = process_figures({{"ollama", 300, 1, 900 * 1024, 5, false}}, kShell, std::nullopt, SteadyTime{}, 2);
  EXPECT_FALSE(other.ollama.running);
  EXPECT_EQ(other.ollama.mem_mb, 0u);
}

TEST(SampleProcesses, ModelSizeWinsOverTheWorkingSetWhenLarger) {
  FakeMachine m;
  auto monitor = m.monitor();
  const ResourceSample start = resource_snapshot(*monitor);
  EXPECT_FALSE(start.ollama.running);
  EXPECT_TRUE(start.battery.on_ac);
  EXPECT_EQ(start.memory.pressure, "");

  // 3,000,000,000 and 1,000,000,000 bytes loaded while the processes use 900 MiB.
  m.ps_answer = "HTTP/1.1 200 OK\r\n\r\n{\"models\":[{\"size\":3000000000},{\"size\":1000000000}]}";
  sample_processes(*monitor);
  EXPECT_EQ(resource_snapshot(*monitor).ollama.mem_mb, 3814u);
  EXPECT_EQ(resource_snapshot(*monitor).app.mem_mb, 400u);
  EXPECT_EQ(m.ps_calls, 1);

  // Smaller models: the working set stays; a failed or garbled answer: the working set too.
  for (const std::optional<std::string>& answer :
       {std::optional<std::string>("HTTP/1.1 200 OK\r\n\r\n{\"models\":[{\"size\":1000}]}"),
        std::optional<std::string>("HTTP/1.1 200 OK\r\n\r\nnot json"), std::optional<std::string>()}) {
    m.ps_answer = answer;
    sample_processes(*monitor);
    EXPECT_EQ(resource_snapshot(*monitor).ollama.mem_mb, 900u) << answer.value_or("(no answer)");
  }

  // No model server process: not running, 0 MiB and no question asked.
  m.processes = {{"php", 200, kShell, 4096, 1}};
  const int calls = m.ps_calls;
  sample_processes(*monitor);
  const ResourceSample s = resource_snapshot(*monitor);
  EXPECT_FALSE(s.ollama.running);
  EXPECT_EQ(s.ollama.mem_mb, 0u);
  EXPECT_EQ(s.app.mem_mb, 4u);
  EXPECT_EQ(m.ps_calls, calls);
}

TEST(SampleProcesses, EachSampleReplacesTheBaseAndAFailedListChangesNothing) {
  FakeMachine m;
  auto monitor = m.monitor();
  sample_processes(*monitor);
  m.now += 300ms;
  m.processes = snapshot(2, 2, 2);
  sample_processes(*monitor);  // too soon for a CPU figure, but the base moves
  EXPECT_EQ(resource_snapshot(*monitor).app.cpu, 0);
  m.now += 1000ms;
  m.processes = snapshot(2.4, 2, 2);
  sample_processes(*monitor);
  EXPECT_DOUBLE_EQ(resource_snapshot(*monitor).app.cpu, 10.0);  // 0.4 s over 1 s on 4 processors

  ResourceSources broken = monitor->sources;
  broken.processes = [] { return std::optional<std::vector<ProcessEntry>>(); };
  ResourceMonitor failing(broken, 4.0);
  failing.sample.with([](ResourceSample& s) { s.app.mem_mb = 77; });
  sample_processes(failing);
  EXPECT_EQ(resource_snapshot(failing).app.mem_mb, 77u);
  EXPECT_FALSE(failing.cpu_state.get().has_value());
}

TEST(SampleMemoryAndBattery, BatteryAtMostOnceAMinuteMemoryEveryTime) {
  FakeMachine m;
  auto monitor = m.monitor();
  m.memory = platform::MemoryStatus{8ull << 30, 7ull << 30, 0, 90};
  m.power = platform::PowerStatus{false, 42};
  sample_memory_and_battery(*monitor);
  ResourceSample s = resource_snapshot(*monitor);
  EXPECT_EQ(s.memory.pressure, "warn");
  EXPECT_EQ(s.memory.total_mb, 8192u);
  EXPECT_FALSE(s.battery.on_ac);
  EXPECT_EQ(s.battery.percent, 42);

  m.now += 59s;
  m.power = platform::PowerStatus{true, std::nullopt};
  m.memory = platform::MemoryStatus{8ull << 30, 1ull << 30, 0, 12};
  sample_memory_and_battery(*monitor);
  s = resource_snapshot(*monitor);
  EXPECT_EQ(s.memory.pressure, "normal");
  EXPECT_FALSE(s.battery.on_ac);  // not read again yet
  EXPECT_EQ(m.power_calls, 1);

  m.now += 1s;
  m.memory.reset();  // a failed reading keeps the last figures
  sample_memory_and_battery(*monitor);
  s = resource_snapshot(*monitor);
  EXPECT_TRUE(s.battery.on_ac);
  EXPECT_EQ(s.battery.percent, std::nullopt);
  EXPECT_EQ(s.memory.pressure, "normal");
  EXPECT_EQ(s.memory.used_mb, 1024u);
  EXPECT_EQ(m.power_calls, 2);

  // A failed battery reading also waits its minute.
  m.now += 60s;
  m.power.reset();
  sample_memory_and_battery(*monitor);
  m.now += 30s;
  sample_memory_and_battery(*monitor);
  EXPECT_EQ(m.power_calls, 3);
  EXPECT_TRUE(resource_snapshot(*monitor).battery.on_ac);
}

TEST(NewResourceMonitor, SamplesThisMachine) {
  auto monitor = new_resource_monitor(BackendTimings{});
  EXPECT_GE(monitor->cpu_count, 1.0);
  sample_memory_and_battery(*monitor);
  const ResourceSample s = resource_snapshot(*monitor);
  EXPECT_GT(s.memory.total_mb, 0u);
  EXPECT_NE(s.memory.pressure, "");
  // This test runs as a process of the machine; the tree below it is what the sample counts.
  const auto procs = monitor->sources.processes();
  ASSERT_TRUE(procs);
  bool self = false;
  for (const auto& p : *procs)
    if (p.pid == monitor->sources.own_pid) self = p.kib > 0;
  EXPECT_TRUE(self);
}

}  // namespace
}  // namespace pk::backend
