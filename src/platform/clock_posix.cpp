/*
 * Reads the real-time clock as one nanosecond count and converts Unix seconds to local calendar
 * fields.
 */
#include "platform/clock.h"

#include <time.h>

namespace pk::platform {

std::int64_t realtime_ns() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

std::optional<std::tm> local_time(std::int64_t unix_seconds) {
  std::tm out{};
  const time_t t = static_cast<time_t>(unix_seconds);
  // localtime_r fills our own struct, not a buffer shared between threads.
  if (localtime_r(&t, &out) == nullptr) return std::nullopt;
  return out;
}

}  // namespace pk::platform
