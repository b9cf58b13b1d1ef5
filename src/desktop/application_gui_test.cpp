#include "desktop/application.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <chrono>
#include <cstdio>
#include <thread>

#include "desktop/toolkit.h"

namespace pk::desktop {
namespace {

class ApplicationTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(init_toolkit()); }
};

TEST_F(ApplicationTest, RequestWithoutCodeCanBePreventedOneWithACodeEndsTheLoop) {
  Application app({"pelikord"});
  std::vector<std::string> seen;
  int prevented = 0;
  const int code = app.run(
      [&](Application& a) -> std::expected<void, std::string> {
        a.request_exit();  // prevented below
        std::thread([&a] { a.exit(3); }).detach();
        return {};
      },
      [&](Application&, RunEvent& e) {
        if (e.kind == RunEventKind::kExitRequested && !e.code) {
          e.prevent = true;
          ++prevented;
          seen.push_back("request");
        } else if (e.kind == RunEventKind::kExitRequested) {
          seen.push_back("request " + std::to_string(*e.code));
        } else {
          seen.push_back("exit " + std::to_string(e.code.value_or(-1)));
        }
      });
  EXPECT_EQ(code, 3);
  EXPECT_EQ(prevented, 1);
  EXPECT_EQ(seen, (std::vector<std::string>{"request", "request 3", "exit 3"}));
  EXPECT_FALSE(app.post([] {}));
}

TEST_F(ApplicationTest, TerminationSignalIsAnExitRequestWithoutCode) {
  Application app({"pelikord"});
  std::optional<int> requested_code = 99;
  const int code = app.run(
      [&](Application& a) -> std::expected<void, std::string> {
        a.handle_termination_signals();
        std::raise(SIGTERM);
        return {};
      },
      [&](Application&, RunEvent& e) {
        if (e.kind == RunEventKind::kExitRequested) requested_code = e.code;
      });
  EXPECT_EQ(requested_code, std::nullopt);
  EXPECT_EQ(code, 0);
}

TEST_F(ApplicationTest, RestartEndsTheLoopWithTheRestartCode) {
  Application app({"pelikord"});
  const int code = app.run(
      [&](Application& a) -> std::expected<void, std::string> {
        std::thread([&a] { a.restart(); }).detach();
        return {};
      },
      [](Application&, RunEvent&) {});
  EXPECT_EQ(code, kRestartExitCode);
}

TEST_F(ApplicationTest, TheFirstExitDecidesAndALaterRestartLeavesTheProcessRunning) {
  Application app({"pelikord"});
  std::vector<int> requested;
  const int code = app.run(
      [&](Application& a) -> std::expected<void, std::string> {
        a.exit(0);
        a.exit(kRestartExitCode);
        return {};
      },
      [&](Application&, RunEvent& e) {
        if (e.kind == RunEventKind::kExitRequested) requested.push_back(e.code.value_or(-1));
      });
  EXPECT_EQ(code, 0);
  // A restart asked for once the loop has ended blocks its caller and does not end the process
  // (it used to end it at once with the restart code, which no exit status can carry).
  EXPECT_EXIT(
      {
        std::thread([&app] { app.restart(); }).detach();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        // Ends at once, as the program's exits do: no leak check of the toolkit's pending sources.
        std::fflush(nullptr);
        ::_exit(7);
      },
      ::testing::ExitedWithCode(7), "");
}

// An exit asked for once the loop has ended (an install racing a quit) leaves the process to the
// run's own end: the final exit's work (the back end's stop) is done before the process ends.
TEST_F(ApplicationTest, AnExitAfterTheLoopHasEndedWaitsForTheFinalExit) {
  EXPECT_EXIT(
      {
        Application app({"pelikord"});
        app.run(
            [](Application& a) -> std::expected<void, std::string> {
              a.exit(0);
              return {};
            },
            [](Application& a, RunEvent& e) {
              if (e.kind != RunEventKind::kExit) return;
              std::thread([&a] { a.exit(9); }).detach();
              std::this_thread::sleep_for(std::chrono::seconds(1));  // the stop
              std::fputs("final exit done\n", stderr);
            });
        std::fflush(nullptr);
        ::_exit(7);
      },
      ::testing::ExitedWithCode(7), "final exit done");
}

TEST_F(ApplicationTest, FailedSetupEndsTheProcessWithItsText) {
  EXPECT_EXIT(
      {
        Application app({"pelikord"});
        app.run([](Application&) -> std::expected<void, std::string> { return std::unexpected("setup broke"); },
                [](Application&, RunEvent&) {});
      },
      ::testing::ExitedWithCode(1), "setup broke");
}

}  // namespace
}  // namespace pk::desktop
