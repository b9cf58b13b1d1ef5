// Whether the system is shutting down, as logind announces it on the system bus.
//
// When a power-off or reboot begins, logind sends the signal PrepareForShutdown with true from
// its Manager object (and with false when the shutdown is called off); its property
// PreparingForShutdown is true while a shutdown waits for programs that delay it. A watch follows
// both from a thread of its own, so the answer is at hand at once when the shell stops its
// children. Only signals sent by the current owner of logind's bus name count.
#pragma once

#include <memory>
#include <string>
#include <thread>

namespace pk::platform {

class ShutdownWatch {
 public:
  // Starts following logind on the bus at that address; on the system bus when it is empty.
  explicit ShutdownWatch(std::string bus_address = {});
  ~ShutdownWatch();
  ShutdownWatch(const ShutdownWatch&) = delete;
  ShutdownWatch& operator=(const ShutdownWatch&) = delete;

  // True once logind announced a shutdown (or was preparing one when the watch started), until
  // it calls it off; false while the bus or logind cannot be reached.
  bool shutting_down() const;
  // The watch has subscribed and read the property, or given up on the bus.
  bool ready() const;
  // Lets the watch's thread run until the process ends instead of being joined, for a watch that
  // is never destroyed: a thread that is neither joined nor detached is a leak, even once it ended.
  void detach();

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::thread thread_;
};

// Starts the process-wide watch on the system bus; only the first call acts. The back-end start
// calls it, so the answer is known by the time the back end is stopped.
void start_shutdown_watch();

// The process-wide watch's answer; false when it was never started or cannot read logind.
bool system_shutting_down();

}  // namespace pk::platform
