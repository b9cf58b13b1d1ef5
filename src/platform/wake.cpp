/*
 * A waiter tests its condition under the mutex, then blocks through the clock, which releases that
 * mutex until a notice or the deadline.
 */
#include "platform/wake.h"

namespace pk::platform {

namespace {

class SystemWaitClock final : public WaitClock {
 public:
  WaitTime now() const override { return std::chrono::steady_clock::now(); }
  void block_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, WaitTime deadline) override {
    cv.wait_until(lock, deadline);
  }
};

}  // namespace

WaitClock& system_wait_clock() {
  // Built on first use, so a Wake made during static initialization can already take it.
  static SystemWaitClock clock;
  return clock;
}

void Wake::notify() {
  // Taken so that a waiter between its test and its block cannot miss the notice.
  { std::lock_guard lock(mutex_); }
  cv_.notify_all();
}

bool Wake::wait_until(WaitTime deadline, const std::function<bool()>& ready) {
  std::unique_lock lock(mutex_);
  for (;;) {
    // Tested before the deadline, so a condition that holds wins even at a deadline already past.
    if (ready()) return true;
    if (clock_->now() >= deadline) return false;
    clock_->block_until(cv_, lock, deadline);
  }
}

bool Wake::wait_for(std::chrono::milliseconds wait, const std::function<bool()>& ready) {
  return wait_until(clock_->now() + wait, ready);
}

}  // namespace pk::platform
