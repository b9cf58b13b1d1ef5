// The update flows as the shell wires them: the menu's check with its dialog, the night's view of
// the back end, the install at quit on the state in Core.
#include "shell/update_flows.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/backend_test_support.h"
#include "backend/status.h"
#include "config/context.h"
#include "config/identity.h"
#include "desktop/recording_message_dialogs.h"
#include "shell/shell_test_support.h"
#include "shell/update_effects.h"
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

TEST(MenuCheck, ABuildWithoutAnUpdateServerSaysSoAndARejectedInstallerIsSaidAsSuch) {
  {
    // The configuration of a build that names no update server.
    Flows f;
    config::AppContext context;
    context.plugins["updater"] = {{"endpoints", nlohmann::ordered_json::array()}, {"pubkey", ""}};
    ShellSandbox box(default_prefs(), nullptr, nullptr,
                     std::make_shared<updates::UpdateState>(updates::configured_updater_factory(context, std::nullopt),
                                                            std::nullopt));
    check_updates_from_menu(box.core, f.dialogs);
    EXPECT_EQ(f.dialogs.shown(),
              (std::vector<Shown>{{"Обновления Pelikord", "Эта сборка Pelikord не проверяет обновления."}}));
    EXPECT_EQ(box.log_lines(), std::vector<std::string>{"update: no update server configured"});
  }
  {
    // The release's installer failed its signature check: the menu says that, and opens nothing.
    Flows f;
    f.fake.checks = {std::optional<updates::Release>(kFlowRelease)};
    updates::reject_installer(*f.box.core->update_state, kFlowRelease);
    check_updates_from_menu(f.box.core, f.dialogs);
    EXPECT_EQ(f.dialogs.shown(), (std::vector<Shown>{{"Обновления Pelikord",
                                                      "Обновление не прошло проверку подписи и не будет установлено."}}));
    EXPECT_THAT(f.box.window->calls(), ::testing::Not(::testing::Contains(::testing::HasSubstr("/app/update"))));
  }
}

// The install's restart and exit take the run's one exit decision: a quit that came first ends
// the process after its stop, and the install neither restarts nor exits past it.
TEST(InstallExit, TheRestartAndTheExitAfterAnInstallGoThroughTheOneExitDecision) {
  {
    Flows f;
    restart_application(*f.box.core);
    EXPECT_TRUE(f.box.core->run.restart_started());
  }
  {
    Flows f;
    ASSERT_EQ(f.box.core->run.begin_quit(), backend::QuitStep::start);
    restart_application(*f.box.core);
    EXPECT_FALSE(f.box.core->run.restart_started());
    EXPECT_EQ(f.box.log_lines(), std::vector<std::string>{"restart: выход уже начат, просьба ничего не меняет"});
  }
  {
    Flows f;
    exit_after_install(*f.box.core);
    EXPECT_TRUE(f.box.core->run.quit_started());
    EXPECT_TRUE(f.box.core->run.exit_allowed());
  }
  {
    // A restart the page asked for decided first: it ends the run, not this exit.
    Flows f;
    ASSERT_TRUE(f.box.core->run.begin_restart());
    exit_after_install(*f.box.core);
    EXPECT_FALSE(f.box.core->run.exit_allowed());
  }
}

// The back end's "accepted" ends before the back end is stopped for the hand-over: not killed by
// the stop, nor refused by its gate (the pre-downloaded installer makes the stop come at once).
TEST(InstallEvents, TheAcceptedEventEndsBeforeTheBackEndStops) {
  backend::test_support::BackendSandbox b;
  fixtures::write_scenario(b.data, {{"event", {{"byName", {{"update", {{"sleepMs", 700}}}}}}}});
  updates::testing::FakeUpdater fake;
  fake.install_result = {};
  ShellSandbox box(default_prefs(), nullptr, b.backend, std::make_shared<updates::UpdateState>(fake.factory(), std::nullopt));
  updates::UpdateState& state = *box.core->update_state;
  state.pending_release.set(kFlowRelease);
  state.check_state.with([](updates::CheckState& c) { c.available = updates::AvailableUpdate{.version = "0.11.0"}; });
  state.predownloaded.set(updates::testing::held_installer("0.11.0"));

  ASSERT_TRUE(install_update(box.core));
  const auto lines = backend::test_support::log_lines(b.data);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("event update"); }),
            0)
      << ::testing::PrintToString(lines);
  EXPECT_THAT(lines, ::testing::Contains("stopped"));
  std::vector<std::string> sent;
  for (const auto& e : fixtures::journal_events(b.data, "event")) sent.push_back(e["payloadRaw"]);
  EXPECT_EQ(sent, std::vector<std::string>{R"({"action":"accepted","to_version":"0.11.0"})"});
  EXPECT_EQ(b.backend->events_in_flight.load(), 0);
}

TEST(NightView, OnlyAStatusWithNothingPendingAndNoFetchLetsTheNightInstallRun) {
  Flows f;
  EXPECT_FALSE(backend_idle_for_install(*f.box.core));  // no status yet
  f.box.core->tray_status->last_status.set(std::make_shared<const backend::Status>(backend::Status{.pending = 0}));
  EXPECT_TRUE(backend_idle_for_install(*f.box.core));
  f.box.core->tray_status->last_status.set(std::make_shared<const backend::Status>(backend::Status{.pending = 0, .syncing = true}));
  EXPECT_FALSE(backend_idle_for_install(*f.box.core));
}

}  // namespace
}  // namespace pk::shell
