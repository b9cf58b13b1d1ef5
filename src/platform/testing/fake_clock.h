// A clock for tests: time moves only when a test moves it or someone sleeps on it.
//
// In the default mode a wait that nothing ends moves the time to its deadline at once, so a loop
// run on the test's own thread goes through its waits without taking any real time. Held
// (hold_waits()), a wait blocks until the test moves the time past its deadline or the wait's
// Wake is notified: the test sees how long each wait is (next_wait()) and decides when it passes.
// Test code only.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/wake.h"

namespace pk::testing {

class FakeClock : public platform::WaitClock {
 public:
  using Time = platform::WaitTime;

  Time now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  // Everything that passed so far.
  std::chrono::milliseconds slept() const {
    std::lock_guard lock(mu_);
    return std::chrono::duration_cast<std::chrono::milliseconds>(now_ - start_);
  }
  // Moves the time on and wakes the waits whose deadline it reached; the others sleep on.
  void advance(std::chrono::milliseconds d) {
    std::vector<Waiter> wake;
    {
      std::lock_guard lock(mu_);
      now_ += d;
      for (const Waiter& w : waiters_)
        if (w.deadline <= now_) wake.push_back(w);
    }
    // Each waiter holds its mutex from its registration until it blocks, so the notice cannot
    // fall between the two.
    for (const Waiter& w : wake) {
      std::lock_guard lock(*w.mutex);
      w.cv->notify_all();
    }
  }

  void hold_waits() {
    std::lock_guard lock(mu_);
    held_ = true;
  }

  // The length of the next wait that blocked on this clock, in the order they began: waits up to
  // `limit` of real time for it to begin. Nothing when none began within the limit. A wait that a
  // notice woke but did not end blocks again and counts as a new one with the time it has left.
  std::optional<std::chrono::milliseconds> next_wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    if (!changed_.wait_for(lock, limit, [&] { return begun_.size() > seen_; })) return std::nullopt;
    return begun_[seen_++];
  }

  void block_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Time deadline) override {
    std::uint64_t id = 0;
    {
      std::lock_guard own(mu_);
      if (!held_) {
        now_ = std::max(now_, deadline);
        return;
      }
      if (now_ >= deadline) return;
      id = ++last_id_;
      waiters_.push_back({id, &cv, lock.mutex(), deadline});
      begun_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now_));
      changed_.notify_all();
    }
    cv.wait(lock);
    std::lock_guard own(mu_);
    std::erase_if(waiters_, [&](const Waiter& w) { return w.id == id; });
    changed_.notify_all();
  }

 private:
  struct Waiter {
    std::uint64_t id;
    std::condition_variable* cv;
    std::mutex* mutex;
    Time deadline;
  };
  mutable std::mutex mu_;
  std::condition_variable changed_;
  const Time start_{std::chrono::hours(1000)};
  Time now_ = start_;
  bool held_ = false;
  std::vector<Waiter> waiters_;
  std::uint64_t last_id_ = 0;
  std::vector<std::chrono::milliseconds> begun_;  // each held wait's length, in the order they began
  std::size_t seen_ = 0;                           // how many of them next_wait has returned
};

}  // namespace pk::testing
