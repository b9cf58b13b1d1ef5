#include "shell/core.h"

#include <gtest/gtest.h>

#include <atomic>

#include "desktop/application.h"
#include "platform/testing/wait.h"
#include "shell/menu.h"
#include "shell/notices.h"
#include "shell/tray.h"
#include "shell/tray_status.h"

namespace pk::shell {
namespace {

// Core is built and shared with nothing but the declarations of the other subsystems' records,
// so every subsystem can make one before the others have defined theirs.
TEST(Core, StartsAsTheSetupStepBuildsIt) {
  PrefsFile prefs;
  prefs.prefs.theme = "dark";
  prefs.skipped_version = "1.1.0";
  const SharedCore core = std::make_shared<Core>(CoreParts{
      .prefs_store = PrefsStore("/data/app-prefs.json", prefs),
      .pending_route = "/app/inbox",
      .isolated = true,
      .window_shown = false,
  });
  EXPECT_EQ(core->prefs_store.path(), "/data/app-prefs.json");
  EXPECT_EQ(prefs_file_snapshot(core->prefs_store), prefs);
  EXPECT_EQ(core->run.pending_route(), "/app/inbox");
  EXPECT_TRUE(core->isolated);
  EXPECT_FALSE(core->run.window_shown());
  EXPECT_FALSE(core->run.backend_ready());
  EXPECT_FALSE(core->run.migrating());
  EXPECT_FALSE(core->run.quit_started());
  EXPECT_FALSE(core->run.exit_allowed());
  EXPECT_EQ(tray_handles(*core), nullptr);  // no tray before the setup step stores it
  EXPECT_EQ(core->menus->menu_bar.get(), nullptr);
  EXPECT_EQ(core->tray_status->last_status.get(), nullptr);
  EXPECT_TRUE(core->tray_status->eta_samples.get().empty());
  EXPECT_FALSE(core->tray_status->icon_key.get());
  EXPECT_TRUE(core->notices->held.get().empty());
  EXPECT_FALSE(core->notices->last_target.get());
  EXPECT_FALSE(core->notices->test_runs.running());
}

// Core only refers to the application: a task on its pool may hold the last share of Core and
// let it go there, and the pools stay with their owner, who ends them once the task is done.
TEST(Core, ATaskThatLetsGoOfTheLastShareOfCoreLeavesThePoolsToTheirOwner) {
  desktop::Application app(std::vector<std::string>{"pelikord"}, 1, 1);
  SharedCore core = std::make_shared<Core>(CoreParts{.app = &app, .prefs_store = PrefsStore("/data/app-prefs.json", {})});
  std::weak_ptr<Core> watch = core;
  std::atomic<bool> ran{false};
  core->app->tasks().spawn([held = std::move(core), &ran]() mutable {
    held.reset();
    ran = true;
  });
  EXPECT_TRUE(pk::testing::wait_until([&] { return ran.load() && watch.expired(); }));
  // The pool still takes work after Core has gone on it.
  std::atomic<bool> later{false};
  app.tasks().spawn([&later] { later = true; });
  EXPECT_TRUE(pk::testing::wait_until([&] { return later.load(); }));
}

}  // namespace
}  // namespace pk::shell
