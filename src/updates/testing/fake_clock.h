// A clock for tests: time moves only when someone sleeps on it, and the local minute is what the
// test sets. Test code only.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>

#include "updates/clock.h"

namespace pk::updates::testing {

class FakeClock {
 public:
  std::atomic<std::uint32_t> minute{0};

  std::chrono::steady_clock::time_point now() const {
    std::lock_guard lock(mu_);
    return now_;
  }
  // Everything slept so far.
  std::chrono::milliseconds slept() const {
    std::lock_guard lock(mu_);
    return std::chrono::duration_cast<std::chrono::milliseconds>(now_ - start_);
  }
  void advance(std::chrono::milliseconds d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }

  UpdateClock clock() {
    return UpdateClock{
        .now = [this] { return now(); },
        .sleep = [this](std::chrono::milliseconds d) { advance(d); },
        .local_minute = [this] { return minute.load(); },
    };
  }

 private:
  mutable std::mutex mu_;
  const std::chrono::steady_clock::time_point start_{std::chrono::hours(1000)};
  std::chrono::steady_clock::time_point now_ = start_;
};

}  // namespace pk::updates::testing
