// The update flows' clock for tests: the shared fake clock (time moves only when a test moves it
// or someone sleeps or waits on it) with a local minute that the test sets. Test code only.
#pragma once

#include <atomic>
#include <chrono>

#include "platform/testing/fake_clock.h"
#include "updates/update_clock.h"

namespace pk::updates::testing {

class FakeClock : public pk::testing::FakeClock {
 public:
  std::atomic<std::uint32_t> minute{0};

  UpdateClock clock() {
    return UpdateClock{
        .now = [this] { return now(); },
        .sleep = [this](std::chrono::milliseconds d) { advance(d); },
        .local_minute = [this] { return minute.load(); },
    };
  }
};

}  // namespace pk::updates::testing
