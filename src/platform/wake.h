// A wait for time to pass that a change can end early: until a deadline, or until the condition it
// watches (a stop, a restart request, a wake) turns true, whichever comes first. A thread that must
// hear of a change while it waits waits on one. Plain sleeps remain where nothing ends the wait
// early: fixed pauses of their callers, and polls of the system's state where the system gives no
// event to wait on.
//
// Whoever changes what a waiter watches changes it first and then calls notify(), which wakes
// every waiter at once to look again; no waiter on a Wake wakes in steps to look at a flag. The
// time comes from a WaitClock: the system's monotonic clock in the program, a clock that moves
// only when the test moves it in tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace pk::platform {

using WaitTime = std::chrono::steady_clock::time_point;

class WaitClock {
 public:
  virtual ~WaitClock() = default;
  virtual WaitTime now() const = 0;
  // Blocks on cv, whose mutex `lock` holds, until it is notified or this clock reaches the
  // deadline; it may also return early for no reason (the caller looks again).
  virtual void block_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, WaitTime deadline) = 0;
};

// The system's monotonic clock (std::chrono::steady_clock), shared by the whole process.
WaitClock& system_wait_clock();

class Wake {
 public:
  explicit Wake(WaitClock& clock = system_wait_clock()) : clock_(&clock) {}
  Wake(const Wake&) = delete;
  Wake& operator=(const Wake&) = delete;

  // Wakes every wait in progress to test its condition again. Call it after the change.
  void notify();

  // Returns true as soon as `ready` holds (it is tested at once and after every notify, under
  // this object's lock, so it must not call back into it), false when the deadline came first.
  bool wait_until(WaitTime deadline, const std::function<bool()>& ready);
  bool wait_for(std::chrono::milliseconds wait, const std::function<bool()>& ready);

  WaitClock& clock() const { return *clock_; }

 private:
  WaitClock* clock_;
  std::mutex mutex_;
  std::condition_variable cv_;
};

}  // namespace pk::platform
