// The resource monitor: how much of the machine the application uses, for the tray's resources
// line, the pages' `resources` command and the back end's system.json. One record keeps the latest
// figures; nothing samples on its own: the callers below drive the refreshes.
//
// A process sample reads the CPU time and resident memory of the shell's descendant processes
// (the shell itself left out; as a child subreaper the shell keeps the orphans of its children in
// its tree, and the web view's processes are its children too) and of every process whose name
// begins with "ollama", wherever it runs, and asks the model server for the size of its loaded
// models. A memory and battery reading refreshes the machine's figures; the battery at most once a
// minute.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/guarded.h"
#include "platform/machine.h"
#include "platform/wake.h"

namespace pk::backend {

struct BackendTimings;

using SteadyTime = std::chrono::steady_clock::time_point;

// The shell's descendant processes ("pelikord" in the `resources` reply).
struct AppFigures {
  double cpu = 0;           // percent of the whole machine since the previous sample, one decimal
  std::uint64_t mem_mb = 0; // sum of their resident sets, MiB
};

// The model server's processes.
struct OllamaFigures {
  double cpu = 0;
  std::uint64_t mem_mb = 0;  // the larger of their resident sets and the loaded models' size, MiB
  bool running = false;      // at least one such process exists
};

struct BatteryFigures {
  bool on_ac = true;                    // also when the machine has no battery
  std::optional<std::uint8_t> percent;  // 0..100; absent when the system gives none
};

struct MemoryFigures {
  std::uint64_t total_mb = 0;
  std::uint64_t used_mb = 0;
  std::uint64_t swap_mb = 0;  // swap in use
  std::string pressure;       // "normal", "warn" or "critical"; empty until memory was first read
};

// The latest figures. MiB figures are floored.
struct ResourceSample {
  AppFigures app;
  OllamaFigures ollama;
  BatteryFigures battery;
  MemoryFigures memory;
  // The CPU percent of both groups together with every process counted once: a model server that
  // the shell started is in both groups. The tray's line shows it; the `resources` reply does not.
  double combined_cpu = 0;
};

// One process of a sample.
struct ProcessEntry {
  std::string name;  // the executable's short name
  std::uint32_t pid = 0;
  std::uint32_t ppid = 0;
  std::uint64_t kib = 0;     // resident set
  double cpu_seconds = 0;    // user plus system time since it started
  bool own_user = true;      // it runs as this program's user
};

// The base for the next CPU figures: when the last process sample was taken and the CPU seconds
// of every process it saw.
struct CpuState {
  SteadyTime at;
  std::map<std::uint32_t, double> cpu_seconds;
};

// Where the monitor takes its figures from; new_resource_monitor fills in the machine's own, tests
// their own. A source that fails gives nothing and the figures concerned stay as they were.
struct ResourceSources {
  std::function<std::optional<std::vector<ProcessEntry>>()> processes;
  std::function<std::optional<platform::MemoryStatus>()> memory;
  std::function<std::optional<platform::PowerStatus>()> power;
  // The model server's whole answer to kModelServerPsRequest; nothing when the exchange failed.
  std::function<std::optional<std::string>()> model_server_ps;
  std::function<SteadyTime()> now;
  std::uint32_t own_pid = 0;
};

// The one monitor of the process (Core.monitor). Each lock is held only for its own reads and
// writes, never two at once.
struct ResourceMonitor {
  explicit ResourceMonitor(ResourceSources s, double cpus) : sources(std::move(s)), cpu_count(cpus) {}

  const ResourceSources sources;
  const double cpu_count;  // logical processors, at least 1
  Guarded<ResourceSample> sample;
  Guarded<std::optional<CpuState>> cpu_state;            // empty until the first process sample
  Guarded<std::optional<SteadyTime>> battery_read_at;    // empty until the battery was first read
  // Set once the first resources refresh has measured (system_json.h): before it the figures are
  // the start values, which nothing shows or answers. `measured_wake` is notified then.
  std::atomic<bool> measured{false};
  platform::Wake measured_wake;
};

// The request sent to the model server: 41 bytes of HTTP/1.0, answered and closed.
inline constexpr std::string_view kModelServerPsRequest = "GET /api/ps HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
// The most the model server's answer may hold: a list of loaded models is small.
inline constexpr std::size_t kMaxModelServerPsBytes = 4 * 1024 * 1024;

// The monitor of this machine: /proc for processes, /proc/meminfo, /sys/class/power_supply, the
// model server on 127.0.0.1:11434 with the time-outs of the timings, the monotonic clock.
std::shared_ptr<ResourceMonitor> new_resource_monitor(const BackendTimings& timings);

// The processes of the system as a sample needs them; nothing when /proc cannot be listed.
std::optional<std::vector<ProcessEntry>> read_process_entries();

// Takes one process sample and stores the `app` and `ollama` groups (and the combined CPU)
// together. Only one runs at a time (the resources refresh, system_json.h, sees to that).
void sample_processes(ResourceMonitor& monitor);

// Refreshes the `memory` group, and the `battery` group when it was last read a minute ago or more.
void sample_memory_and_battery(ResourceMonitor& monitor);

// A copy of the figures, taken under their lock.
ResourceSample resource_snapshot(const ResourceMonitor& monitor);

// The figures as the pages read them, compact JSON with the members in this order:
// {"pelikord":{"cpu","memMb"},"ollama":{"cpu","memMb","running"},"battery":{"onAc","percent"},
//  "memory":{"totalMb","usedMb","swapMb","pressure"}}; a CPU figure that is not finite is null,
// as is a battery percent the sample does not hold.
std::string resources_reply_json(const ResourceSample& sample);

// Whether a process name is the model server's: its first blank-separated word, cut to its last
// path component and lower-cased, begins with "ollama".
bool is_ollama_process(std::string_view image_name);

// The sum of the "size" members of the array's elements; a size that is not a non-negative integer,
// and an element that is not an object or has none, count 0.
std::uint64_t sum_model_sizes(const nlohmann::json& models);

// ---- The pure steps of a sample, exposed for the tests.

// Every descendant of the root pid, walked from the parent links; the root is not in the set, and
// a cycle in the links ends the walk.
std::set<std::uint32_t> descendant_pids(const std::vector<ProcessEntry>& processes, std::uint32_t root);

// The CPU and memory figures of one process sample.
struct ProcessFigures {
  AppFigures app;
  OllamaFigures ollama;  // mem_mb from the resident sets only
  double combined_cpu = 0;
};

// The figures of a snapshot, measured against the previous state: CPU only when that state is
// more than 0.5 s older than now (else 0); a process missing from it counts with all its CPU time.
ProcessFigures process_figures(const std::vector<ProcessEntry>& processes, std::uint32_t own_pid,
                               const std::optional<CpuState>& previous, SteadyTime now, double cpu_count);

// The state the next sample measures from: now and the CPU seconds of every process of this one.
CpuState cpu_state_of(const std::vector<ProcessEntry>& processes, SteadyTime now);

// The loaded models' size in bytes from the model server's whole answer: the text after the first
// blank line, a JSON object whose "models" is an array; nothing for anything else.
std::optional<std::uint64_t> loaded_model_bytes(std::string_view answer);

// The memory figures of a reading: MiB floored; pressure "critical" at a load of 95 or more, "warn"
// from 85, else "normal".
MemoryFigures memory_figures(const platform::MemoryStatus& status);

}  // namespace pk::backend
