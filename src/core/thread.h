// The program's threads: started through platform::start_thread (named, with an alternate signal
// stack), their body run under run_thread_body (core/panic.h), so an exception escaping it is a
// panic of that thread only.
#pragma once

#include <functional>
#include <string>
#include <thread>

namespace pk {

// Starts the thread. A thread that the system cannot start ends the process (platform/system_thread.h).
std::thread spawn_thread(std::string name, std::function<void()> body);

}  // namespace pk
