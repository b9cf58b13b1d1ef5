/*
 * Runs one process-wide hook when a fatal signal arrives, then raises the signal again under its
 * default action. The handler reads the hook from an atomic, which is set before the handlers are
 * installed.
 */
#include "platform/crash.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

namespace pk::platform {

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
std::atomic<void (*)()> g_on_signal{nullptr};

void on_fatal_signal(int sig) {
  if (auto* hook = g_on_signal.load()) hook();
  // SA_RESETHAND put the default action back: raising again ends the process as the signal would have.
  ::raise(sig);
}

}  // namespace

void install_fatal_signal_hook(void (*on_signal)()) {
  void (*expected)() = nullptr;
  // Only the first hook replaces the null pointer; later callers leave here with stack and
  // handlers untouched.
  if (!g_on_signal.compare_exchange_strong(expected, on_signal)) return;
  // Static, because the kernel uses this memory long after the function has returned.
  static char alt_stack[64 * 1024];
  stack_t ss{};
  ss.ss_sp = alt_stack;
  ss.ss_size = sizeof alt_stack;
  sigaltstack(&ss, nullptr);
  for (int sig : kFatalSignals) {
    struct sigaction sa{};
    sa.sa_handler = on_fatal_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND | SA_ONSTACK;
    sigaction(sig, &sa, nullptr);
  }
}

void write_file_signal_safe(const char* path, std::string_view bytes) {
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const ssize_t n = ::write(fd, bytes.data(), bytes.size());
  (void)n;
  ::close(fd);
}

void exit_now(int code) { ::_exit(code); }

void abort_now() { std::abort(); }

}  // namespace pk::platform
