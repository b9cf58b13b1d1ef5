#include "platform/system_thread.h"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>

#include <cstdio>
#include <system_error>

#include "platform/crash.h"

namespace pk::platform {

namespace {

// Room for the fatal-signal hook and what the system's handler frame needs.
constexpr std::size_t kSignalStackBytes = 64 * 1024;

// The calling thread's own alternate signal stack: switched off and unmapped when the thread ends.
struct OwnSignalStack {
  void* memory = nullptr;
  ~OwnSignalStack() {
    if (memory == nullptr) return;
    stack_t current{};
    if (::sigaltstack(nullptr, &current) == 0 && current.ss_sp == memory) {
      stack_t off{};
      off.ss_flags = SS_DISABLE;
      ::sigaltstack(&off, nullptr);
    }
    ::munmap(memory, kSignalStackBytes);
  }
};

thread_local OwnSignalStack t_signal_stack;

// The allocator's settings for the whole process, made before main() so that they hold for every
// thread, the libraries' included:
// - Two arenas. The allocator gives a thread that finds the arenas in use one of its own, up to
//   eight per core, and what a thread frees stays in its arena; the program's threads (ours, the
//   toolkit's and the web view's) mostly wait and allocate little, and their 40 arenas held 1.5
//   to 3 MiB in all after the start.
// - Blocks of 512 KiB and more mapped on their own, so that they go back to the system when they
//   are freed. Left to itself the allocator raises that bound to the largest block freed so far,
//   after which large short-lived buffers (a table of the system's sockets read at the start and
//   by the status checks, several MiB on a busy machine) come from the arenas, and the memory
//   stays there after they are freed: 18 MiB more after the start with 30000 sockets listed.
[[maybe_unused]] const bool kAllocatorSet = [] {
  ::mallopt(M_ARENA_MAX, 2);
  ::mallopt(M_MMAP_THRESHOLD, 512 * 1024);
  return true;
}();

// Gives the calling thread an alternate signal stack of its own unless it has one.
void use_signal_stack_on_this_thread() {
  stack_t current{};
  // A stack set up before (the main thread's, or a sanitizer's) stays.
  if (::sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0) return;
  void* memory = ::mmap(nullptr, kSignalStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (memory == MAP_FAILED) return;
  stack_t ss{};
  ss.ss_sp = memory;
  ss.ss_size = kSignalStackBytes;
  if (::sigaltstack(&ss, nullptr) != 0) {
    ::munmap(memory, kSignalStackBytes);
    return;
  }
  t_signal_stack.memory = memory;
}

// What every thread of the program does first.
void begin_thread(const std::string& name) {
  use_signal_stack_on_this_thread();
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

struct StackThread {
  const std::string& name;
  const std::function<void()>& body;
};

void* trampoline(void* arg) {
  const auto* t = static_cast<const StackThread*>(arg);
  begin_thread(t->name);
  t->body();
  return nullptr;
}

}  // namespace

std::thread start_thread(std::string name, std::function<void()> body) {
  try {
    return std::thread([name, body = std::move(body)] {
      begin_thread(name);
      body();
    });
  } catch (const std::system_error& e) {
    const std::string line = "cannot start the " + name + " thread: " + e.what() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    abort_now();
  }
}

bool run_on_thread_with_stack(std::string name, std::size_t stack_bytes, const std::function<void()>& body) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  if (pthread_attr_setstacksize(&attr, stack_bytes) != 0) {
    pthread_attr_destroy(&attr);
    return false;
  }
  pthread_t thread;
  StackThread start{name, body};
  const int rc = pthread_create(&thread, &attr, trampoline, &start);
  pthread_attr_destroy(&attr);
  if (rc != 0) return false;
  pthread_join(thread, nullptr);
  return true;
}

}  // namespace pk::platform
