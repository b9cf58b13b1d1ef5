// Threads with a name and, where asked, a stack of a chosen size. The allocator's settings for a
// process of many mostly idle threads come with them (system_thread_posix.cpp).
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace pk::platform {

// Runs the body on a new thread whose stack is stack_bytes large and waits for it to end.
// False when the thread could not be created (the body then never ran).
bool run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& body);

// Gives the calling thread an alternate signal stack of its own unless it has one, so that the
// fatal-signal hook (crash.h) also runs after this thread has overflowed its stack. The stack is
// released when the thread ends. Every thread the program starts calls it first.
void use_signal_stack_on_this_thread();

// Gives the calling thread a short name for the system's tools (cut to 15 bytes).
void set_current_thread_name(const std::string& name);

}  // namespace pk::platform
