/*
 * Leaves a crash marker file when a thread or the process fails. install_panic_marker_hook stores
 * the marker's path, then hooks std::terminate and the fatal signals; those hooks, report_panic
 * and fatal_error all go through write_panic_marker, which does nothing until g_installed says
 * that a path is ready.
 */
#include "core/panic.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>

#include "platform/crash.h"
#include "platform/system_thread.h"

namespace pk {

namespace {

// The marker's path lives in a fixed buffer so that a signal handler can use it without allocating.
char g_flag_path[4096];
std::atomic<bool> g_installed{false};
std::terminate_handler g_previous_terminate = nullptr;

[[noreturn]] void on_terminate() {
  write_panic_marker();
  if (g_previous_terminate != nullptr) g_previous_terminate();
  platform::abort_now();
}

}  // namespace

void write_panic_marker() {
  // Pairs with the release store in install_panic_marker_hook: a thread that reads true also sees
  // the path copied before it.
  if (!g_installed.load(std::memory_order_acquire)) return;
  platform::write_file_signal_safe(g_flag_path, "panic");
}

void install_panic_marker_hook(const std::filesystem::path& crash_flag) {
  const std::string p = crash_flag.string();
  g_installed.store(false, std::memory_order_release);
  // The closing null must fit too, so the longest path taken is 4095 bytes; a longer one leaves
  // the marker off.
  if (p.size() >= sizeof g_flag_path) return;
  std::memcpy(g_flag_path, p.c_str(), p.size() + 1);
  g_installed.store(true, std::memory_order_release);

  static std::atomic<bool> hooked{false};
  // Hooking twice would make on_terminate its own previous handler, and it would then call itself
  // without end.
  if (hooked.exchange(true)) return;
  g_previous_terminate = std::set_terminate(on_terminate);
  platform::install_fatal_signal_hook(write_panic_marker);
}

void report_panic(std::string_view thread_name, std::string_view what) {
  write_panic_marker();
  std::string line = "thread '";
  line += thread_name;
  line += "' panicked: ";
  line += what;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

bool run_thread_body(std::string_view thread_name, const std::function<void()>& body) {
  try {
    body();
    return true;
  } catch (const std::exception& e) {
    report_panic(thread_name, e.what());
  } catch (...) {
    report_panic(thread_name, "unknown error");
  }
  return false;
}

void fatal_error(std::string_view text, int exit_code) {
  std::string line(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  write_panic_marker();
  platform::exit_now(exit_code);
}

}  // namespace pk
