#include "platform/system_thread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <string>

namespace pk::platform {
namespace {

// What a thread sees of itself from inside its body: its name and whether an alternate signal
// stack is in place.
struct Seen {
  std::string name;
  bool signal_stack = false;
};

Seen look_at_this_thread() {
  Seen seen;
  char name[16] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) == 0) seen.name = name;
  stack_t current{};
  seen.signal_stack = ::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0 && current.ss_size > 0;
  return seen;
}

TEST(SystemThread, EveryThreadHasItsNameAndASignalStack) {
  const struct {
    const char* name;
    const char* seen_name;  // the system keeps 15 bytes
  } cases[] = {
      {"descent-tracker", "descent-tracker"},
      {"a-name-longer-than-fifteen", "a-name-longer-t"},
  };
  for (const auto& c : cases) {
    Seen seen;
    start_thread(c.name, [&] { seen = look_at_this_thread(); }).join();
    EXPECT_EQ(seen.name, c.seen_name) << c.name;
    EXPECT_TRUE(seen.signal_stack) << c.name;

    Seen on_big_stack;
    ASSERT_TRUE(run_on_thread_with_stack(c.name, 1024 * 1024, [&] { on_big_stack = look_at_this_thread(); }));
    EXPECT_EQ(on_big_stack.name, c.seen_name) << c.name;
    EXPECT_TRUE(on_big_stack.signal_stack) << c.name;
  }
}

}  // namespace
}  // namespace pk::platform
