// For the resource monitor's tests: a machine of fake figures on a fake clock. Test code only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "backend/resources.h"

namespace pk::backend::test_support {

using namespace std::chrono_literals;

inline constexpr std::uint32_t kShell = 100;

// The shell (100) with its back end (200), the model server it started (201, in both groups), a
// model server of the user's own (300, outside the tree) and another program; the CPU seconds of
// the three that matter are given.
inline std::vector<ProcessEntry> snapshot(double php_cpu, double own_ollama_cpu, double user_ollama_cpu) {
  return {{"pelikord", kShell, 1, 50 * 1024, 9.0},
          {"php", 200, kShell, 100 * 1024, php_cpu},
          {"ollama", 201, kShell, 300 * 1024, own_ollama_cpu},
          {"ollama-runner", 300, 1, 600 * 1024 + 512, user_ollama_cpu},
          {"bash", 400, 1, 8 * 1024, 50.0}};
}

// The sources of a monitor, counting the calls to the model server and the battery.
struct FakeMachine {
  std::vector<ProcessEntry> processes = snapshot(1, 1, 1);
  std::optional<std::string> ps_answer;
  std::optional<platform::MemoryStatus> memory;
  std::optional<platform::PowerStatus> power;
  SteadyTime now = SteadyTime{} + 1000s;
  int ps_calls = 0, power_calls = 0;

  std::shared_ptr<ResourceMonitor> monitor() {
    ResourceSources s;
    s.processes = [this] { return std::optional(processes); };
    s.memory = [this] { return memory; };
    s.power = [this] {
      ++power_calls;
      return power;
    };
    s.model_server_ps = [this] {
      ++ps_calls;
      return ps_answer;
    };
    s.now = [this] { return now; };
    s.own_pid = kShell;
    return std::make_shared<ResourceMonitor>(std::move(s), 4.0);
  }
};

}  // namespace pk::backend::test_support
