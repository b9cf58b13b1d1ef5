#include "app/run_events.h"

#include <gtest/gtest.h>

namespace pk::app {
namespace {

state::SharedCore make_core() { return std::make_shared<state::Core>(state::CoreParts{.prefs_store = PrefsStore("/x/app-prefs.json", {})}); }

TEST(OnRunEvent, RequestsWithoutCodeBecomeTheQuitUntilItHasFinished) {
  int quits = 0;
  const RunEventHooks hooks{[&](const state::SharedCore&) { ++quits; }, [](backend::Backend&) {}};
  const state::SharedCore core = make_core();
  using K = desktop::RunEventKind;
  desktop::RunEvent plain{K::kExitRequested, std::nullopt};
  on_run_event(plain, core, hooks);
  EXPECT_TRUE(plain.prevent);
  desktop::RunEvent again{K::kExitRequested, std::nullopt};
  on_run_event(again, core, hooks);
  EXPECT_TRUE(again.prevent);
  EXPECT_EQ(quits, 2);
  for (int code : {0, 1, desktop::kRestartExitCode}) {
    desktop::RunEvent coded{K::kExitRequested, code};
    on_run_event(coded, core, hooks);
    EXPECT_FALSE(coded.prevent) << code;
  }
  core->run.allow_exit();
  desktop::RunEvent after{K::kExitRequested, std::nullopt};
  on_run_event(after, core, hooks);
  EXPECT_FALSE(after.prevent);
  desktop::RunEvent before_core{K::kExitRequested, std::nullopt};
  on_run_event(before_core, nullptr, hooks);
  EXPECT_FALSE(before_core.prevent);
  EXPECT_EQ(quits, 2);
}

TEST(RestartArguments, TheDeepLinkThatStartedTheProcessIsDropped) {
  EXPECT_EQ(restart_arguments({"/opt/pelikord", "--hidden", "pelikord://open/today", "pelikord://thread/7"}),
            (std::vector<std::string>{"/opt/pelikord", "--hidden"}));
  EXPECT_EQ(restart_arguments({"/opt/pelikord", "pelikord://nothing/here", "x"}),
            (std::vector<std::string>{"/opt/pelikord", "pelikord://nothing/here", "x"}));
  EXPECT_EQ(restart_arguments({"pelikord://open/today"}), (std::vector<std::string>{"pelikord://open/today"}));
}

}  // namespace
}  // namespace pk::app
