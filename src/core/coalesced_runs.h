// A job that runs on one thread at a time: asked for while it runs, it runs once more after the
// current run instead of beside it, and any number of asks meanwhile fold into that one more run.
#pragma once

#include <mutex>

namespace pk {

class CoalescedRuns {
 public:
  // True: the caller runs the job now, and again each time again() says so. False: a run is under
  // way and will run the job once more.
  [[nodiscard]] bool begin() {
    std::lock_guard lock(mutex_);
    if (running_) {
      again_ = true;
      return false;
    }
    running_ = true;
    return true;
  }
  // A run has ended: true when the job was asked for meanwhile (run it again now); false ends the
  // turn, and the next ask begins a new one.
  [[nodiscard]] bool again() {
    std::lock_guard lock(mutex_);
    running_ = again_;
    again_ = false;
    return running_;
  }
  bool running() const {
    std::lock_guard lock(mutex_);
    return running_;
  }

 private:
  mutable std::mutex mutex_;
  bool running_ = false;
  bool again_ = false;
};

}  // namespace pk
