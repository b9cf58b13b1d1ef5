// The whole quit on a running event loop: the fake back end's serve and worker under their
// supervisors, the application's run-event handler, and the quit asked from the menu, from the
// tray, by the desktop, and during a migration. Every way ends the run with exit code 0 and no
// back-end child left.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "app/run_events.h"
#include "backend/backend_test_support.h"
#include "backend/supervise.h"
#include "desktop/application.h"
#include "desktop/toolkit.h"
#include "platform/process.h"
#include "shell/menu.h"
#include "shell/quit.h"
#include "shell/shell_test_support.h"

namespace pk::shell {
namespace {

using backend::test_support::BackendSandbox;
using backend::test_support::SupervisorThread;
using fixtures::journal_events;
using testing::Calls;
using ::testing::Contains;
using testing::ShellSandbox;

constexpr const char* kQuitLine = "quit: окно спрятано, останавливаю процессы";

// serve and worker running under their supervisors, on a shell with the tray built.
struct RunningShell {
  RunningShell() {
    fixtures::write_scenario(b.data, {{"worker", {{"pollMs", 20}}}});
    serve.emplace(backend::supervise_component, b.backend->component("serve"), b.backend);
    worker.emplace(backend::supervise_component, b.backend->component("worker"), b.backend);
    EXPECT_TRUE(fixtures::wait_until([&] {
      return journal_events(b.data, "listening").size() == 1 && journal_events(b.data, "start", "worker").size() == 1;
    }));
    for (const auto& e : journal_events(b.data, "start")) pids.push_back(e["pid"].get<std::uint32_t>());
    s.with_tray();
  }

  // Runs the event loop as the program does, with `trigger` run once it is ready; the exit code.
  int run(std::function<void()> trigger) {
    return app->run(
        [&](desktop::Application&) -> std::expected<void, std::string> {
          trigger();
          return {};
        },
        [&](desktop::Application&, desktop::RunEvent& event) { app::on_run_event(event, s.core); });
  }

  // The final kills are sent, not waited for: a killed child may live on for a moment.
  bool no_child_left() const {
    return !pids.empty() && fixtures::wait_until(
                                [&] {
                                  for (auto pid : pids)
                                    if (platform::is_process_alive(pid)) return false;
                                  return true;
                                },
                                std::chrono::seconds(2));
  }

  BackendSandbox b;
  std::shared_ptr<desktop::Application> app =
      std::make_shared<desktop::Application>(std::vector<std::string>{"pelikord"});
  ShellSandbox s{default_prefs(), app.get(), b.backend};
  std::optional<SupervisorThread> serve, worker;
  std::vector<std::uint32_t> pids;
};

class QuitGui : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(desktop::init_toolkit()) << "no display"; }
};

TEST_F(QuitGui, FromTheMenuTheTrayOrTheDesktopTheRunEndsWithCodeZeroAndNoChildLeft) {
  const std::pair<const char*, std::function<void(RunningShell&)>> ways[] = {
      {"menu", [](RunningShell& r) { on_menu_event(r.s.core, "quit"); }},
      {"tray", [](RunningShell& r) { r.s.tray->click("quit"); }},
      {"desktop", [](RunningShell& r) { r.app->request_exit(); }},
  };
  for (const auto& [way, trigger] : ways) {
    SCOPED_TRACE(way);
    RunningShell r;
    ASSERT_EQ(r.pids.size(), 2u);
    EXPECT_EQ(r.run([&] { trigger(r); }), 0);
    EXPECT_TRUE(r.no_child_left());
    EXPECT_EQ(r.s.window->calls(), Calls{"hide"});
    EXPECT_FALSE(r.s.tray->visible());
    EXPECT_TRUE(r.s.core->run.exit_allowed());
    const Calls log = r.s.log_lines();
    EXPECT_EQ(std::count(log.begin(), log.end(), kQuitLine), 1);
    EXPECT_THAT(log, Contains("stopped"));
    EXPECT_EQ(journal_events(r.b.data, "worker-stop-seen").size(), 1u);
  }
}

TEST_F(QuitGui, DuringAMigrationTheNoticeShowsAndTheRunEndsRightAfterTheMigration) {
  RunningShell r;
  r.s.core->run.begin_migration();
  std::thread start_sequence;
  const int code = r.run([&] {
    r.s.tray->click("quit");
    r.app->request_exit();  // the desktop asks as well: still deferred
    // The start sequence, on its own thread: the migration ends a little later.
    start_sequence = std::thread([&] {
      EXPECT_TRUE(testing::wait_until([&] { return r.s.window->calls().size() >= 4; }));
      EXPECT_FALSE(r.s.core->run.quit_started());
      EXPECT_TRUE(r.s.tray->visible());
      EXPECT_TRUE(r.s.core->run.end_migration());
      request_quit(r.s.core);
    });
  });
  start_sequence.join();
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(r.no_child_left());
  const Calls calls = r.s.window->calls();
  ASSERT_EQ(calls.size(), 5u) << ::testing::PrintToString(calls);
  EXPECT_TRUE(calls[0].find("\"quitting\"") != std::string::npos) << calls[0];
  EXPECT_EQ(calls[1], "show");
  EXPECT_EQ(calls[3], "show");
  EXPECT_EQ(calls[4], "hide");
  EXPECT_FALSE(r.s.tray->visible());
}

}  // namespace
}  // namespace pk::shell
