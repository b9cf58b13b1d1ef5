// The two readers of the resource monitor's figures. The back end, in processes of its own, reads
// system.json in the data directory for the machine's memory pressure and power state; a writer
// thread rewrites it every cycle while the back end lives. The user reads the tray's resources
// line, refreshed on demand (the tray menu about to open, a page asking for the figures) by a
// short-lived thread of which at most one runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <memory>

#include "backend/backend.h"
#include "backend/resources.h"

namespace pk::backend {

// system.json: one compact object, keys in byte order at every level, no line end:
// {"at":N,"battery":{"onAc":B,"percent":N|null},"memory":{"pressure":"…","swapMb":N,"totalMb":N,"usedMb":N}}.
std::string system_json_text(const ResourceSample& sample, std::int64_t at);

// Starts the writer thread (write_system_json_loop with shares of the back end and the monitor)
// and returns at once; nothing starts without either.
void start_system_json_writer(const std::shared_ptr<Backend>& backend, const std::shared_ptr<ResourceMonitor>& monitor);

// The writer: until the back end is shutting down, reads memory and battery, writes system.json
// whole through its temporary sibling (errors dropped: the old file stays, the next cycle tries
// again) and waits one cycle; the stop ends the wait at once, and no file is written after it.
void write_system_json_loop(Backend& backend, ResourceMonitor& monitor);

// Shows the figures of a refresh as a resources line (resources_line writes it); the caller's part
// (the tray's item `resources`, when there is a tray).
using ResourcesLineSink = std::function<void(const ResourceSample& sample)>;

// Starts a refresh thread (refresh_resources_line, with shares of the back end and the monitor)
// unless one runs or either is missing; returns at once either way, before any figure changes.
void request_resources_refresh(const std::shared_ptr<Backend>& backend, const std::shared_ptr<ResourceMonitor>& monitor,
                               ResourcesLineSink show);

// The refresh thread's body: samples as refresh_plan says for the age of the last process sample
// (the back end's resample gap between two samples), then shows the line of the figures and lets
// the next request start a refresh.
void refresh_resources_line(const Backend& backend, ResourceMonitor& monitor, const ResourcesLineSink& show);

// Whether a refresh thread runs now (for tests).
bool resources_refresh_running();

// Waits until the monitor's first refresh has measured (at most the limit); whether it has. The
// program asks for that refresh at its start, so the first line and the first answer to a page
// carry measured figures rather than the start values.
bool wait_for_first_figures(ResourceMonitor& monitor, std::chrono::milliseconds limit);

// What a refresh samples: no process sample yet or one 10 s old or more, two (a CPU figure needs a
// previous sample), then memory and battery; 2 to 9 s, one, then memory and battery; younger,
// nothing. Ages count in whole seconds.
enum class RefreshPlan { sample_twice, sample_once, none };
RefreshPlan refresh_plan(const std::optional<SteadyTime>& last_sample, SteadyTime now);

// The line of the figures, translated: "Модель: {gb} ГБ · процессор {cpu}%" while the model server
// runs with a size, "Модель не загружена · процессор {cpu}%" while it runs without one, else
// "Модель не запущена · процессор {cpu}%"; {cpu} is the combined CPU.
std::string resources_line(const ResourceSample& sample);

// MiB as GiB with one decimal and the decimal mark of the current UI language (2458 gives "2,4"
// in Russian and Ukrainian, "2.4" in English).
std::string gigabytes_text(std::uint64_t mem_mb);

// A percent to the nearest whole number, halves away from zero; not a number gives "0", beyond
// the 64-bit range its largest value.
std::string whole_percent_text(double percent);

}  // namespace pk::backend
