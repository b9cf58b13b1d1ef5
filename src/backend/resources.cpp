/*
 * Turns readings of processes, memory, battery and the model server into the figures a
 * ResourceMonitor keeps. sample_processes takes a process list, has process_figures measure it
 * against the stored CpuState, replaces that state for the next call, and then may ask the model
 * server for a better memory figure. sample_memory_and_battery fills the other two groups. Both
 * reach the machine through monitor.sources and call those functions with no lock held, so a slow
 * reading does not block whoever copies the figures. CPU percentages need two samples, so the
 * first one reports 0.
 */
#include "backend/resources.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "backend/backend.h"
#include "backend/supervise.h"
#include "platform/proc_tree.h"
#include "platform/process.h"
#include "platform/socket.h"

namespace pk::backend {

namespace {

using namespace std::chrono_literals;

// The battery is read at most once in this time.
constexpr auto kBatteryInterval = 60s;

// CPU figures need a previous sample older than this.
constexpr auto kMinCpuWall = 500ms;

// Ten times the value to the nearest whole number (halves away from zero), divided by ten.
double to_tenth(double v) { return std::round(v * 10.0) / 10.0; }

}  // namespace

std::optional<std::vector<ProcessEntry>> read_process_entries() {
  const auto snapshot = platform::read_proc_snapshot();
  if (snapshot.empty()) return std::nullopt;  // /proc always lists this process at least
  const double hz = static_cast<double>(platform::clock_ticks_per_second());
  // RSS comes in pages: with 4096-byte pages the factor is 4, so 300 pages become 1200 KiB. The
  // floor of 1 keeps a page size under 1 KiB from turning every figure into 0.
  const std::uint64_t page_kib = std::max<std::uint64_t>(platform::page_size_bytes() / 1024, 1);
  std::vector<ProcessEntry> out;
  out.reserve(snapshot.size());
  const std::uint32_t me = platform::current_user_id();
  for (const auto& e : snapshot) {
    // Left out here, an ended process can neither set ollama.running nor add to the sums.
    if (e.ended()) continue;
    out.push_back({e.comm, e.pid, e.ppid, e.rss_pages * page_kib, static_cast<double>(e.cpu_ticks) / hz,
                   e.uid == me});
  }
  return out;
}

std::shared_ptr<ResourceMonitor> new_resource_monitor(const BackendTimings& timings) {
  ResourceSources s;
  s.processes = read_process_entries;
  s.memory = [] { return platform::read_memory_status(); };
  s.power = []() -> std::optional<platform::PowerStatus> { return platform::read_power_status(); };
  // The limits are copied into the lambda, which outlives this call; a reference to `timings`
  // could dangle.
  s.model_server_ps = [limits = platform::ExchangeLimits{timings.ps_connect_timeout, timings.ps_read_timeout,
                                                        timings.ps_total_timeout, kMaxModelServerPsBytes}] {
    auto answer = platform::exchange_with_loopback(kOllamaPort, kModelServerPsRequest, limits);
    return answer ? std::optional<std::string>(std::move(*answer)) : std::nullopt;
  };
  s.now = [] { return std::chrono::steady_clock::now(); };
  s.own_pid = platform::current_process_id();
  return std::make_shared<ResourceMonitor>(std::move(s), static_cast<double>(platform::cpu_count()));
}

std::string resources_reply_json(const ResourceSample& sample) {
  const auto cpu = [](double v) -> nlohmann::ordered_json {
    if (!std::isfinite(v)) return nullptr;
    return v;
  };
  // ordered_json keeps members in the order they are added, where plain json would sort them by
  // name.
  nlohmann::ordered_json out;
  out["pelikord"] = {{"cpu", cpu(sample.app.cpu)}, {"memMb", sample.app.mem_mb}};
  out["ollama"] = {{"cpu", cpu(sample.ollama.cpu)}, {"memMb", sample.ollama.mem_mb}, {"running", sample.ollama.running}};
  // percent starts as null so that the member is present even when the sample holds no value.
  nlohmann::ordered_json battery = {{"onAc", sample.battery.on_ac}, {"percent", nullptr}};
  if (sample.battery.percent) battery["percent"] = *sample.battery.percent;
  out["battery"] = std::move(battery);
  out["memory"] = {{"totalMb", sample.memory.total_mb},
                   {"usedMb", sample.memory.used_mb},
                   {"swapMb", sample.memory.swap_mb},
                   {"pressure", sample.memory.pressure}};
  return out.dump();
}

// For example, " /usr/bin/Ollama serve" gives the word "/usr/bin/Ollama", then "Ollama", which
// matches. "ollama-runner" matches too, "my-ollama" does not. A blank or empty name leaves an
// empty word, which the length test rejects before the loop indexes it.
bool is_ollama_process(std::string_view image_name) {
  const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  const auto first = std::find_if_not(image_name.begin(), image_name.end(), blank);
  const auto last = std::find_if(first, image_name.end(), blank);
  std::string_view word(first, last);
  if (const auto slash = word.find_last_of("/\\"); slash != std::string_view::npos) word.remove_prefix(slash + 1);
  constexpr std::string_view kPrefix = "ollama";
  if (word.size() < kPrefix.size()) return false;
  for (std::size_t i = 0; i < kPrefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(word[i])) != kPrefix[i]) return false;
  return true;
}

std::uint64_t sum_model_sizes(const nlohmann::json& models) {
  std::uint64_t sum = 0;
  if (!models.is_array()) return 0;
  for (const auto& m : models) {
    if (!m.is_object()) continue;
    const auto size = m.find("size");
    if (size == m.end() || !size->is_number_integer()) continue;
    std::uint64_t bytes = 0;
    // Unsigned values are read as such, so sizes above INT64_MAX survive; the signed branch only
    // has to drop negatives.
    if (size->is_number_unsigned()) bytes = size->get<std::uint64_t>();
    else if (const auto v = size->get<std::int64_t>(); v >= 0) bytes = static_cast<std::uint64_t>(v);
    sum = bytes > UINT64_MAX - sum ? UINT64_MAX : sum + bytes;  // no wrap to a small figure
  }
  return sum;
}

// Indexes the children by parent once, then works through a stack of pids still to expand. With
// links 10→11 and 11→12, root 10 gives {11, 12}.
std::set<std::uint32_t> descendant_pids(const std::vector<ProcessEntry>& processes, std::uint32_t root) {
  std::multimap<std::uint32_t, std::uint32_t> children;
  for (const auto& p : processes) children.emplace(p.ppid, p.pid);
  std::set<std::uint32_t> found;
  std::vector<std::uint32_t> todo{root};
  while (!todo.empty()) {
    const std::uint32_t parent = todo.back();
    todo.pop_back();
    const auto [begin, end] = children.equal_range(parent);
    for (auto it = begin; it != end; ++it) {
      const std::uint32_t child = it->second;
      // A pid is expanded only when it is newly inserted, which is what makes the loop finish if
      // the links form a cycle.
      if (child == root || !found.insert(child).second) continue;
      todo.push_back(child);
    }
  }
  return found;
}

// A process that went from 10.0 to 11.0 CPU seconds over 2 s of wall time used half a processor;
// with cpu_count 4 that is reported as 12.5 percent.
ProcessFigures process_figures(const std::vector<ProcessEntry>& processes, std::uint32_t own_pid,
                               const std::optional<CpuState>& previous, SteadyTime now, double cpu_count) {
  const std::set<std::uint32_t> app = descendant_pids(processes, own_pid);
  std::optional<double> wall;
  if (previous && now - previous->at > kMinCpuWall)
    wall = std::chrono::duration<double>(now - previous->at).count();
  // Dereferences both `previous` and `wall`, so it may be called only when `wall` is set.
  const auto used_since = [&](const ProcessEntry& p) {
    const auto it = previous->cpu_seconds.find(p.pid);
    const double before = it == previous->cpu_seconds.end() ? 0.0 : it->second;
    // A reused pid can show less CPU time than its former owner had; the clamp keeps that from
    // giving a negative share.
    return std::max(0.0, p.cpu_seconds - before) / *wall;
  };
  const double cpus = std::max(cpu_count, 1.0);

  std::uint64_t app_kib = 0, ollama_kib = 0;
  double app_cpu = 0, ollama_cpu = 0, combined_cpu = 0;
  ProcessFigures f;
  for (const auto& p : processes) {
    const bool in_app = app.contains(p.pid);
    // A model server of another user is not ours to report, whatever it is called.
    const bool in_ollama = p.own_user && is_ollama_process(p.name);
    const double cpu = wall && (in_app || in_ollama) ? used_since(p) : 0.0;
    if (in_app) {
      app_kib += p.kib;
      app_cpu += cpu;
    }
    if (in_ollama) {
      ollama_kib += p.kib;
      ollama_cpu += cpu;
      f.ollama.running = true;
    }
    // Added once per process, outside both branches: a process in both groups with a share of 0.5
    // adds 0.5 to each group but only 0.5 here.
    combined_cpu += cpu;
  }
  // KiB are summed before the shift, so small processes are not lost: 600 + 600 KiB gives 1 MiB,
  // while shifting each first would give 0.
  f.app = {to_tenth(app_cpu / cpus * 100.0), app_kib >> 10};
  f.ollama.cpu = to_tenth(ollama_cpu / cpus * 100.0);
  f.ollama.mem_mb = ollama_kib >> 10;
  f.combined_cpu = to_tenth(combined_cpu / cpus * 100.0);
  return f;
}

// Builds a fresh map, so pids that have gone do not pile up from sample to sample.
CpuState cpu_state_of(const std::vector<ProcessEntry>& processes, SteadyTime now) {
  CpuState s{now, {}};
  for (const auto& p : processes) s.cpu_seconds[p.pid] = p.cpu_seconds;
  return s;
}

std::optional<std::uint64_t> loaded_model_bytes(std::string_view answer) {
  const auto blank = answer.find("\r\n\r\n");
  if (blank == std::string_view::npos) return std::nullopt;
  // With exceptions off, malformed text yields a discarded value, which fails the object test
  // below. An empty "models" array still counts as an answer and gives 0 bytes.
  const auto body = nlohmann::json::parse(answer.substr(blank + 4), nullptr, false);
  if (!body.is_object()) return std::nullopt;
  const auto models = body.find("models");
  if (models == body.end() || !models->is_array()) return std::nullopt;
  return sum_model_sizes(*models);
}

MemoryFigures memory_figures(const platform::MemoryStatus& status) {
  MemoryFigures m;
  m.total_mb = status.total_bytes >> 20;
  m.used_mb = status.used_bytes >> 20;
  m.swap_mb = status.swap_used_bytes >> 20;
  // The higher threshold must be tested first: 84 is "normal", 85 to 94 "warn", 95 and up
  // "critical".
  m.pressure = status.load >= 95 ? "critical" : status.load >= 85 ? "warn" : "normal";
  return m;
}

void sample_processes(ResourceMonitor& monitor) {
  const auto processes = monitor.sources.processes();
  // A failed listing keeps the old figures and also the old CPU base, so the next good sample
  // measures over the longer span.
  if (!processes) return;
  const SteadyTime now = monitor.sources.now();
  ProcessFigures f = monitor.cpu_state.with([&](std::optional<CpuState>& state) {
    ProcessFigures figures = process_figures(*processes, monitor.sources.own_pid, state, now, monitor.cpu_count);
    // The base moves on even when it was too recent to give CPU figures. Samples taken 500 ms
    // apart or less would therefore report 0 each time.
    state = cpu_state_of(*processes, now);
    return figures;
  });
  if (f.ollama.running) {
    if (const auto answer = monitor.sources.model_server_ps()) {
      // The larger figure wins: resident sets of 900 MiB with 4096 MiB of loaded models show 4096.
      // If the exchange or the parsing fails, the resident sets stand.
      if (const auto bytes = loaded_model_bytes(*answer)) f.ollama.mem_mb = std::max(f.ollama.mem_mb, *bytes >> 20);
    }
  }
  // One lock covers all three writes, so a snapshot cannot mix groups from different samples.
  monitor.sample.with([&](ResourceSample& s) {
    s.app = f.app;
    s.ollama = f.ollama;
    s.combined_cpu = f.combined_cpu;
  });
}

void sample_memory_and_battery(ResourceMonitor& monitor) {
  const SteadyTime now = monitor.sources.now();
  // The time is checked and claimed under one lock, so two overlapping calls cannot both find the
  // battery due. After a reading at 0 s, a call at 59 s skips it and one at 60 s reads again.
  const bool battery_due = monitor.battery_read_at.with([&](std::optional<SteadyTime>& at) {
    if (at && now - *at < kBatteryInterval) return false;
    at = now;  // a failed reading waits its minute too
    return true;
  });
  std::optional<platform::PowerStatus> power;
  if (battery_due) power = monitor.sources.power();
  const auto memory = monitor.sources.memory();
  if (!power && !memory) return;
  monitor.sample.with([&](ResourceSample& s) {
    if (memory) s.memory = memory_figures(*memory);
    // The group is replaced whole, so a reading without a percent clears the earlier one.
    if (power) s.battery = {power->on_ac, power->percent};
  });
}

ResourceSample resource_snapshot(const ResourceMonitor& monitor) { return monitor.sample.get(); }

}  // namespace pk::backend
