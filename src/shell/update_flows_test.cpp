// The update flows as the shell wires them: the menu's check with its dialog, the night's view of
// the back end, the install at quit on the state in Core.
#include "shell/update_flows.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/status.h"
#include "config/identity.h"
#include "desktop/recording_message_dialogs.h"
#include "shell/shell_test_support.h"
#include "backend/testing/run_state.h"
#include "updates/testing/fake_updater.h"

namespace pk::shell {
namespace {

using Shown = desktop::RecordingMessageDialogs::Shown;
using testing::ShellSandbox;

const updates::Release kFlowRelease{.version = "0.11.0", .url = "https://updates.pelikord.example/f/p", .signature = "s"};

struct Flows {
  Flows() : box(default_prefs(), nullptr, nullptr, std::make_shared<updates::UpdateState>(fake.factory(), std::nullopt)) {
    backend::testing::mark_backend_ready(box.core->run);
  }
  updates::testing::FakeUpdater fake;
  ShellSandbox box;
  desktop::RecordingMessageDialogs dialogs;
};

TEST(MenuCheck, EachOutcomeHasItsDialogOrOpensTheUpdatePage) {
  {
    Flows f;
    f.fake.checks = {std::unexpected(std::string("connect: refused"))};
    check_updates_from_menu(f.box.core, f.dialogs);
    EXPECT_EQ(f.dialogs.shown(), (std::vector<Shown>{{"Обновления Pelikord",
                                                      "Не получилось проверить обновления. Проверьте подключение к "
                                                      "интернету."}}));
    EXPECT_EQ(f.box.log_lines(), std::vector<std::string>{"update: connect: refused"});
  }
  {
    Flows f;
    f.fake.checks = {std::optional<updates::Release>()};
    check_updates_from_menu(f.box.core, f.dialogs);
    EXPECT_EQ(f.dialogs.shown(), (std::vector<Shown>{{"Обновления Pelikord",
                                                      std::string("У вас последняя версия — Pelikord ") +
                                                          config::kVersion + "."}}));
  }
  {
    // A skipped release still opens the page: the skip hides only the offer.
    Flows f;
    f.fake.checks = {std::optional<updates::Release>(kFlowRelease)};
    f.box.core->update_state->check_state.with([](updates::CheckState& c) { c.skipped = "0.11.0"; });
    check_updates_from_menu(f.box.core, f.dialogs);
    EXPECT_TRUE(f.dialogs.shown().empty());
    EXPECT_THAT(f.box.window->calls(), ::testing::Contains("navigate http://127.0.0.1:4123/app/update"));
  }
}

TEST(NightView, OnlyAStatusWithNothingPendingAndNoFetchLetsTheNightInstallRun) {
  Flows f;
  EXPECT_FALSE(backend_idle_for_install(*f.box.core));  // no status yet
  f.box.core->last_status.set(std::make_shared<const backend::Status>(backend::Status{.pending = 0}));
  EXPECT_TRUE(backend_idle_for_install(*f.box.core));
  f.box.core->last_status.set(std::make_shared<const backend::Status>(backend::Status{.pending = 0, .syncing = true}));
  EXPECT_FALSE(backend_idle_for_install(*f.box.core));
}

}  // namespace
}  // namespace pk::shell
