#include "shell/core.h"

#include <gtest/gtest.h>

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
  EXPECT_EQ(core->last_status.get(), nullptr);
  EXPECT_TRUE(core->eta_samples.get().empty());
  EXPECT_TRUE(core->held_notices.get().empty());
  EXPECT_FALSE(core->last_notice_target.get());
  EXPECT_FALSE(core->tray_icon_key.get());
}

}  // namespace
}  // namespace pk::shell
