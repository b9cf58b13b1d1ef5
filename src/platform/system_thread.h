// The one way the program starts a thread: named for the system's tools and with an alternate
// signal stack of its own, so that the fatal-signal hook (crash.h) also runs after that thread has
// overflowed its stack. The allocator's settings for a process of many mostly idle threads come
// with them (system_thread_posix.cpp).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <thread>

namespace pk::platform {

// Starts a thread that first takes the name (cut to 15 bytes) and an alternate signal stack (released
// when the thread ends), then runs the body. A thread that the system cannot start (out of threads
// or memory) ends the process: "cannot start the <name> thread: <reason>" on standard error, then
// abort_now (crash.h), so that the fatal-signal hook runs. No caller could go on without the work it
// was meant to do, and a half-started program is worse than none.
std::thread start_thread(std::string name, std::function<void()> body);

// Runs the body on a new thread, started as start_thread starts one but with a stack of stack_bytes,
// and waits for it to end. False when the thread could not be created (the body then never ran).
bool run_on_thread_with_stack(std::string name, std::size_t stack_bytes, const std::function<void()>& body);

}  // namespace pk::platform
