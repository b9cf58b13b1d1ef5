// The clock the update flows wait on: the monotonic time, a sleep, and the minute of the local
// day. The program uses the system's; tests give a fake that moves only when slept on.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace pk::updates {

struct UpdateClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<std::uint32_t()> local_minute;  // minutes since local midnight (local_minute_of_day)
};

// The system's monotonic clock, a real sleep and the local time of the system's zone.
UpdateClock system_update_clock();

}  // namespace pk::updates
