// The program's threads: each named for the system's tools, its body run under run_thread_body
// (core/panic.h), so an exception escaping it is a panic of that thread only.
#pragma once

#include <functional>
#include <string>
#include <thread>

namespace pk {

// Starts the thread. A thread that the system cannot start (out of threads or memory) ends the
// process through fatal_error with "cannot start the <name> thread: <reason>": no caller could go
// on without the work it was meant to do, and a half-started program is worse than none.
std::thread spawn_thread(std::string name, std::function<void()> body);

}  // namespace pk
