// Time helpers shared by the whole shell: Unix seconds, the minute of the local day, UTC time
// stamps, the HH:MM parser and the quiet-hours test. None keeps state or fails loudly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pk {

// Whole seconds since 1970-01-01 00:00 UTC; 0 for any time before 1970.
std::int64_t unix_now();
// The same rule on a raw real-time reading in nanoseconds (negative before 1970).
std::int64_t unix_seconds_from_ns(std::int64_t realtime_ns);

// Minutes since local midnight now (hour × 60 + minute); 0 when the conversion fails.
std::uint32_t local_minute_of_day();

// UTC time as YYYY-MM-DDTHH:MM:SSZ, proleptic Gregorian, times before 1970 included.
std::string format_utc_timestamp(std::int64_t unix_seconds);

// "HH:MM" → minute of the day: white space trimmed at both ends, hours and minutes each an
// optional '+' and one or more ASCII digits, hours < 24, minutes < 60; else nothing.
std::optional<std::uint32_t> parse_hhmm(std::string_view text);

// The three settings the quiet-hours test reads.
struct QuietHours {
  bool enabled = false;
  std::string from = "23:00";
  std::string to = "07:00";
};

// Whether minute m of the local day lies in the quiet window. Never while disabled, never when
// either time is invalid or both are equal; the window may wrap midnight; start inside, end outside.
bool in_quiet_hours(const QuietHours& quiet, std::uint32_t minute);

}  // namespace pk
