// Clocks of the system: wall-clock time with sub-second precision and the local calendar.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>

namespace pk::platform {

// Nanoseconds since 1970-01-01 00:00:00 UTC from the system's real-time clock; negative before 1970.
std::int64_t realtime_ns();

// The local calendar time of a Unix second (the system's time zone rules), or nothing when the
// conversion fails.
std::optional<std::tm> local_time(std::int64_t unix_seconds);

}  // namespace pk::platform
