// Fatal errors and the crash marker.
//
// A panic is a fatal internal error of one thread: an exception escaping a thread body, a call to
// std::terminate, or a fatal signal (segmentation fault, bus error, illegal instruction, arithmetic
// fault, abort). Once install_panic_marker_hook has run, every panic first writes the five bytes
// "panic" to crash.flag, then the usual report follows. A panic in a worker thread started through
// spawn_thread (core/thread.h) ends that thread only; any other panic ends the process.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace pk {

// Fixes the path of crash.flag for the rest of the process and hooks std::terminate and the fatal
// signals. Calling it again replaces the path.
void install_panic_marker_hook(const std::filesystem::path& crash_flag);

// Writes the marker when the hook is installed (errors ignored); async-signal-safe.
void write_panic_marker();

// The panic report of the calling thread: marker first, then "thread '<name>' panicked: <what>"
// on standard error.
void report_panic(std::string_view thread_name, std::string_view what);

// Runs body; an exception that escapes it is reported as a panic of the named thread.
// Returns false when the body panicked.
bool run_thread_body(std::string_view thread_name, const std::function<void()>& body);

// Ends the process at once with the text on standard error; leaves crash.flag when the hook is
// installed. Destructors and exit handlers do not run (other threads may still be busy).
[[noreturn]] void fatal_error(std::string_view text, int exit_code = 101);

}  // namespace pk
