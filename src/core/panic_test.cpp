#include "core/panic.h"
#include "core/thread.h"
#include "platform/testing/temp_dir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace pk {
namespace {

namespace fs = std::filesystem;

class PanicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("pk-panic-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    flag_ = dir_ / "crash.flag";
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_, flag_;
};

// Each fatal end runs in a child process (a death test); the parent checks what it left behind.
TEST_F(PanicTest, EveryFatalEndLeavesTheMarker) {
  const struct {
    const char* name;
    void (*end)();
  } ends[] = {
      {"terminate", [] { std::terminate(); }},
      {"uncaught in a plain thread", [] { std::thread([] { throw std::runtime_error("broken"); }).join(); }},
      {"abort", [] { std::abort(); }},
      {"segfault", [] { std::raise(SIGSEGV); }},
      {"fatal_error", [] { fatal_error("не удалось собрать приложение: test"); }},
  };
  for (const auto& e : ends) {
    fs::remove(flag_);
    EXPECT_DEATH(
        {
          install_panic_marker_hook(flag_);
          e.end();
        },
        "")
        << e.name;
    EXPECT_EQ(pk::testing::read_text(flag_), "panic") << e.name;
  }
}

// Deep enough to pass any thread's stack; never true in practice, which the compiler cannot see.
volatile int g_panic_test_depth_limit = 1 << 30;

int overflow_the_stack(int depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  if (depth >= g_panic_test_depth_limit) return frame[0];
  return overflow_the_stack(depth + 1) + frame[0];
}

// A stack overflow on any thread the program starts leaves the marker: the hook needs a stack of
// its own on that thread.
TEST_F(PanicTest, AStackOverflowOnAnotherThreadLeavesTheMarker) {
  EXPECT_DEATH(
      {
        install_panic_marker_hook(flag_);
        spawn_thread("overflow", [] { (void)overflow_the_stack(0); }).join();
      },
      "");
  EXPECT_EQ(pk::testing::read_text(flag_), "panic");
}

TEST_F(PanicTest, FatalErrorPrintsItsTextAndCode) {
  EXPECT_EXIT(
      {
        install_panic_marker_hook(flag_);
        fatal_error("unable to create thread with 8MiB stack", 101);
      },
      ::testing::ExitedWithCode(101), "unable to create thread with 8MiB stack");
  EXPECT_EQ(pk::testing::read_text(flag_), "panic");
}

TEST_F(PanicTest, WorkerPanicMarksAndTheProcessGoesOn) {
  // The marker replaces any earlier content.
  std::ofstream(flag_) << "something longer than five";
  EXPECT_EXIT(
      {
        install_panic_marker_hook(flag_);
        auto t = spawn_thread("worker-x", [] { throw std::logic_error("bad state"); });
        t.join();
        std::exit(7);
      },
      ::testing::ExitedWithCode(7), "thread 'worker-x' panicked: bad state");
  EXPECT_EQ(pk::testing::read_text(flag_), "panic");
}

TEST_F(PanicTest, NoMarkerBeforeTheHookIsInstalled) {
  EXPECT_DEATH(std::abort(), "");
  EXPECT_FALSE(fs::exists(flag_));
  EXPECT_TRUE(run_thread_body("ok", [] {}));
  EXPECT_FALSE(fs::exists(flag_));
}

}  // namespace
}  // namespace pk
