// What the crash marker needs of the system: a hook on the fatal signals, a file write that is
// safe inside a signal handler, and an exit that runs no clean-up.
#pragma once

#include <string_view>

namespace pk::platform {

// Calls on_signal when the process receives SIGSEGV, SIGBUS, SIGILL, SIGFPE or SIGABRT, then lets
// the signal end the process as it would have. It runs on the thread's alternate signal stack (so
// it also runs after a stack overflow): the installing thread gets one here, every thread the
// program starts gets one (system_thread.h). on_signal must be safe in a signal handler. Later calls
// change nothing.
void install_fatal_signal_hook(void (*on_signal)());

// Creates or truncates the file (mode 0600) and writes the bytes, using only calls that are safe in
// a signal handler; failures are ignored.
void write_file_signal_safe(const char* path, std::string_view bytes);

// Ends the process at once with the code: no destructors, no atexit handlers, no buffers flushed.
[[noreturn]] void exit_now(int code);

// Ends the process with SIGABRT, as a fatal error does: the fatal-signal hook runs first.
[[noreturn]] void abort_now();

}  // namespace pk::platform
