// The machine's own figures: processors, clock ticks, physical memory and swap, and the power
// supplies. Memory comes from the text of /proc/meminfo, power from the folder
// /sys/class/power_supply; both readers take the file or folder as an argument so that tests read
// trees of their own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace pk::platform {

// Logical processors online, at least 1.
unsigned cpu_count();

// Clock ticks per second of the times in /proc/<pid>/stat, at least 1.
long clock_ticks_per_second();

// The size of one memory page in bytes (resident set sizes are counted in pages).
std::uint64_t page_size_bytes();

// Physical memory and swap in bytes; `load` is the percent of physical memory in use, rounded down.
struct MemoryStatus {
  std::uint64_t total_bytes = 0;
  std::uint64_t used_bytes = 0;       // MemTotal − MemAvailable (0 when available exceeds total)
  std::uint64_t swap_used_bytes = 0;  // SwapTotal − SwapFree (0 when free exceeds total)
  unsigned load = 0;
};

// The text of /proc/meminfo; nothing when MemTotal, MemAvailable, SwapTotal or SwapFree is missing
// or unreadable, or MemTotal is 0.
std::optional<MemoryStatus> parse_meminfo(std::string_view text);

// parse_meminfo of the file; nothing when it cannot be read.
std::optional<MemoryStatus> read_memory_status(const std::filesystem::path& meminfo = "/proc/meminfo");

// Whether the machine runs on mains power and how full its batteries are.
struct PowerStatus {
  bool on_ac = true;
  std::optional<std::uint8_t> percent;  // 0..100; absent when there is no battery or no figure

  bool operator==(const PowerStatus&) const = default;
};

// Reads the power supplies of the folder (one subfolder per supply, with the files `type`, `scope`,
// `online`, `status`, `capacity`, `energy_now`/`energy_full` or `charge_now`/`charge_full`).
// System batteries are of type "Battery" with a `scope` other than "Device" (a mouse's battery is
// not the machine's). Without one (or without the folder): on mains, no percent. Else on mains
// when a "Mains" or "USB…" supply is online; when no such supply is listed at all, on mains
// unless a battery says "Discharging". The percent is the one battery's `capacity`, or for
// several the sum of their charges over the sum of their full charges; absent when unreadable or
// outside 0..100.
PowerStatus read_power_status(const std::filesystem::path& folder = "/sys/class/power_supply");

}  // namespace pk::platform
