/*
 * Serves one ResourceMonitor's figures in two forms: a JSON file rewritten by a long-lived loop,
 * and a translated line handed to a sink after an on-demand refresh. Both paths sample into the
 * monitor first and then format a copy from resource_snapshot, so the text functions touch no
 * shared state. The loop samples only memory and battery; process samples are taken by the
 * refresh, which decides by their age how many it needs. The refresh flag belongs to the process,
 * not to a monitor, so refreshes for different monitors also exclude each other.
 */
#include "backend/system_json.h"

#include <atomic>
#include <charconv>
#include <cmath>
#include <limits>
#include <thread>

#include <nlohmann/json.hpp>

#include "backend/backend.h"
#include "core/data_layout.h"
#include "core/i18n.h"
#include "core/panic.h"
#include "core/prefs.h"
#include "core/thread.h"
#include "core/time_util.h"
#include "platform/files.h"

namespace pk::backend {

namespace {

using namespace std::chrono_literals;

// True while a refresh thread runs; taken by exchange so that at most one runs.
std::atomic<bool> refresh_running{false};

}  // namespace

std::string system_json_text(const ResourceSample& sample, std::int64_t at) {
  // nlohmann::json keeps its members in a std::map: the keys come out in byte order.
  nlohmann::json battery = {{"onAc", sample.battery.on_ac}, {"percent", nullptr}};
  // The key is already there with null, so a machine without a battery figure still yields the
  // same set of keys.
  if (sample.battery.percent) battery["percent"] = *sample.battery.percent;
  const nlohmann::json doc = {
      {"at", at},
      {"battery", battery},
      {"memory",
       {{"pressure", sample.memory.pressure},
        {"swapMb", sample.memory.swap_mb},
        {"totalMb", sample.memory.total_mb},
        {"usedMb", sample.memory.used_mb}}},
  };
  return doc.dump();
}

void write_system_json_loop(Backend& backend, ResourceMonitor& monitor) {
  const auto path = backend.layout.system_json();
  // One predicate serves both the loop and the wait, so a stop during the wait leaves the loop
  // before another sample or write.
  const auto stopping = [&] { return backend.shutting_down.load(); };
  while (!stopping()) {
    sample_memory_and_battery(monitor);
    // Rewritten every cycle and read only while the program runs: no disk flush.
    (void)platform::save_file_atomically(path, system_json_text(resource_snapshot(monitor), unix_now()),
                                         platform::kPrivateFileMode, platform::FileFlush::kNone);
    backend.wake.wait_for(backend.timings.system_json_interval, stopping);
  }
}

void start_system_json_writer(const std::shared_ptr<Backend>& backend, const std::shared_ptr<ResourceMonitor>& monitor) {
  if (!backend || !monitor) return;
  // The thread is detached and nobody joins it; the captured shares keep both objects alive until
  // the loop returns.
  spawn_thread("system-json", [backend, monitor] { write_system_json_loop(*backend, *monitor); }).detach();
}

RefreshPlan refresh_plan(const std::optional<SteadyTime>& last_sample, SteadyTime now) {
  if (!last_sample) return RefreshPlan::sample_twice;
  // The cast truncates: an age of 1999 ms counts as 1 s and samples nothing, 9999 ms counts as 9 s
  // and samples once.
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - *last_sample);
  if (age >= 10s) return RefreshPlan::sample_twice;
  if (age >= 2s) return RefreshPlan::sample_once;
  return RefreshPlan::none;
}

void refresh_resources_line(const Backend& backend, ResourceMonitor& monitor, const ResourcesLineSink& show) {
  const auto last = monitor.cpu_state.with(
      [](const std::optional<CpuState>& s) -> std::optional<SteadyTime> { return s ? std::optional(s->at) : std::nullopt; });
  switch (refresh_plan(last, monitor.sources.now())) {
    // The first sample only gives the second a recent baseline; the fall-through takes that second
    // one after the gap.
    case RefreshPlan::sample_twice:
      sample_processes(monitor);
      std::this_thread::sleep_for(backend.timings.resources_resample_gap);
      [[fallthrough]];
    case RefreshPlan::sample_once:
      sample_processes(monitor);
      sample_memory_and_battery(monitor);
      break;
    case RefreshPlan::none:
      break;
  }
  // Set before the notify, so that a woken waiter finds its condition true. It is also set when
  // the plan sampled nothing.
  monitor.measured.store(true);
  monitor.measured_wake.notify();
  if (show) show(resource_snapshot(monitor));
  // Cleared last, after the sink has returned, so two refreshes never call their sinks at the same
  // time.
  refresh_running.store(false);
}

bool wait_for_first_figures(ResourceMonitor& monitor, std::chrono::milliseconds limit) {
  return monitor.measured_wake.wait_for(limit, [&] { return monitor.measured.load(); });
}

void request_resources_refresh(const std::shared_ptr<Backend>& backend, const std::shared_ptr<ResourceMonitor>& monitor,
                               ResourcesLineSink show) {
  if (!backend || !monitor) return;
  // The exchange tests and takes the flag in one step. A request that finds it taken is dropped,
  // and its sink is never called.
  if (refresh_running.exchange(true)) return;
  // The flag is cleared by the thread's body, or here when the body ended with a panic.
  spawn_thread("resources", [backend, monitor, show = std::move(show)] {
    if (!run_thread_body("resources", [&] { refresh_resources_line(*backend, *monitor, show); }))
      refresh_running.store(false);
  }).detach();
}

bool resources_refresh_running() { return refresh_running.load(); }

std::string gigabytes_text(std::uint64_t mem_mb) {
  char buffer[64];
  // std::to_chars ignores the locale and writes a point, which is then replaced by the language's
  // mark. It adds no terminating zero, hence the end pointer.
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, static_cast<double>(mem_mb) / 1024.0,
                               std::chars_format::fixed, 1);
  std::string text(buffer, r.ptr);
  if (const auto point = text.find('.'); point != std::string::npos) text[point] = decimal_mark();
  return text;
}

std::string whole_percent_text(double percent) {
  // Casting a double outside the 64-bit range is undefined, so the limits are tested before the
  // cast. NaN goes first because it fails every comparison and would otherwise reach the cast.
  std::int64_t whole = 0;
  if (std::isnan(percent)) whole = 0;
  else if (percent >= 9223372036854775807.0) whole = std::numeric_limits<std::int64_t>::max();
  else if (percent <= -9223372036854775808.0) whole = std::numeric_limits<std::int64_t>::min();
  else whole = static_cast<std::int64_t>(std::round(percent));
  return std::to_string(whole);
}

std::string resources_line(const ResourceSample& sample) {
  const std::string cpu = whole_percent_text(sample.combined_cpu);
  // The running flag is tested before the size, so a size left in the sample of a stopped server
  // is ignored.
  if (!sample.ollama.running) return translate_with("Модель не запущена · процессор {cpu}%", {{"cpu", cpu}});
  if (sample.ollama.mem_mb == 0) return translate_with("Модель не загружена · процессор {cpu}%", {{"cpu", cpu}});
  return translate_with("Модель: {gb} ГБ · процессор {cpu}%", {{"gb", gigabytes_text(sample.ollama.mem_mb)}, {"cpu", cpu}});
}

}  // namespace pk::backend
