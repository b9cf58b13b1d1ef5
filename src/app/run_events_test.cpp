/*
 * Checks which exit requests are held back, what the final exit leaves behind and which arguments
 * a restart keeps. The event tests pass events straight to the handler with a sandbox Core, then
 * read the prevent flag and the traces left in the sandbox. In the first test order matters: the
 * migration stays open throughout, and exit is allowed only after the coded requests.
 */
#include "app/run_events.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "core/i18n.h"
#include "shell/shell_test_support.h"

namespace pk::app {
namespace {

using RunKind = desktop::RunEventKind;

// The calls of "show" the window got since the last look.
long shows(shell::testing::ShellSandbox& s) {
  const auto calls = s.window->take_calls();
  return std::count(calls.begin(), calls.end(), "show");
}

TEST(OnRunEvent, RequestsWithoutCodeBecomeTheQuitUntilItHasFinished) {
  set_language("ru");
  shell::testing::ShellSandbox s;
  // During a migration each quit asked for shows the window with the note, and nothing ends.
  s.core->run.begin_migration();
  desktop::RunEvent plain{RunKind::kExitRequested, std::nullopt};
  on_run_event(plain, s.core);
  EXPECT_TRUE(plain.prevent);
  desktop::RunEvent again{RunKind::kExitRequested, std::nullopt};
  on_run_event(again, s.core);
  EXPECT_TRUE(again.prevent);
  EXPECT_EQ(shows(s), 2);
  // Code 0 is included because an optional holding 0 still counts as a code.
  for (int code : {0, 1, desktop::kRestartExitCode}) {
    desktop::RunEvent coded{RunKind::kExitRequested, code};
    on_run_event(coded, s.core);
    EXPECT_FALSE(coded.prevent) << code;
  }
  s.core->run.allow_exit();
  desktop::RunEvent after{RunKind::kExitRequested, std::nullopt};
  on_run_event(after, s.core);
  EXPECT_FALSE(after.prevent);
  desktop::RunEvent before_core{RunKind::kExitRequested, std::nullopt};
  on_run_event(before_core, nullptr);
  EXPECT_FALSE(before_core.prevent);
  // The earlier count took the recorded calls, so this one covers only the coded, allowed and
  // Core-less requests.
  EXPECT_EQ(shows(s), 0);
  // The migration is still open, so the two held requests have not started the quit.
  EXPECT_FALSE(s.core->run.quit_started());
}

TEST(OnRunEvent, TheFinalExitStopsTheBackEnd) {
  shell::testing::ShellSandbox s;
  desktop::RunEvent exit{RunKind::kExit, 0};
  on_run_event(exit, s.core);
  EXPECT_TRUE(s.core->backend->stopped);
  EXPECT_EQ(pk::testing::read_text(s.data_dir / "worker.stop"), "stop");
  EXPECT_THAT(s.log_lines(), ::testing::ElementsAre("stopped"));
}

TEST(RestartArguments, TheDeepLinkThatStartedTheProcessIsDropped) {
  EXPECT_EQ(restart_arguments({"/opt/pelikord", "--hidden", "pelikord://open/today", "pelikord://thread/7"}),
            (std::vector<std::string>{"/opt/pelikord", "--hidden"}));
  // A link that yields no route is kept like an ordinary argument.
  EXPECT_EQ(restart_arguments({"/opt/pelikord", "pelikord://nothing/here", "x"}),
            (std::vector<std::string>{"/opt/pelikord", "pelikord://nothing/here", "x"}));
  EXPECT_EQ(restart_arguments({"pelikord://open/today"}), (std::vector<std::string>{"pelikord://open/today"}));
}

}  // namespace
}  // namespace pk::app
