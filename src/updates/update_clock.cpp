/*
 * Builds the real clock: intervals use the steady clock, which changes to the system time do not
 * move, unlike local_minute.
 */
#include "updates/update_clock.h"

#include <thread>

#include "core/time_util.h"

namespace pk::updates {

UpdateClock system_update_clock() {
  return UpdateClock{
      .now = [] { return std::chrono::steady_clock::now(); },
      .sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
      .local_minute = [] { return local_minute_of_day(); },
  };
}

}  // namespace pk::updates
