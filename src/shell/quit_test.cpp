#include "platform/testing/test_paths.h"
#include "shell/quit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "core/i18n.h"
#include "shell/shell_test_support.h"
#include "updates/testing/fake_updater.h"

namespace pk::shell {
namespace {

using testing::Calls;
using ::testing::ElementsAre;
using testing::wait_until;
using testing::ShellSandbox;

constexpr const char* kQuitLine = "quit: окно спрятано, останавливаю процессы";
constexpr const char* kNotice =
    R"(run_script window.pkWork && window.pkWork({"quitting":"Закончу обновление и сразу закроюсь."});)";

// The quit has run to its end: the back end stopped, the exit allowed.
bool quit_done(const ShellSandbox& s) {
  return wait_until([&] { return s.core->run.exit_allowed(); });
}

TEST(RequestQuit, OutsideAMigrationTheWindowAndIconGoAndTheQuitThreadStopsTheBackEnd) {
  set_language("ru");
  ShellSandbox s;
  auto& tray = s.with_tray();
  request_quit(s.core);
  EXPECT_TRUE(s.core->run.quit_started());
  EXPECT_EQ(s.window->take_calls(), Calls{"hide"});
  EXPECT_FALSE(tray.visible());
  ASSERT_TRUE(quit_done(s));
  EXPECT_TRUE(s.core->backend->stopped);
  EXPECT_EQ(pk::testing::read_text(s.data_dir / "worker.stop"), "stop");
  EXPECT_THAT(s.log_lines(), ElementsAre(kQuitLine, "stopped"));
}

TEST(RequestQuit, TheQuitThreadFirstInstallsADownloadedUpdateWithTheBackEndStoppedThenLetsTheExitGo) {
  updates::testing::FakeUpdater fake;
  fake.install_result = {};
  ShellSandbox s(testing::install_at_quit_prefs(), nullptr, nullptr,
                 std::make_shared<updates::UpdateState>(fake.factory(), std::nullopt));
  testing::arm_install_at_quit(*s.core->update_state, "0.11.0");
  std::atomic<bool> stopped_at_install{false}, exit_allowed_at_install{true};
  fake.during_install = [&] {
    stopped_at_install = s.core->backend->shutting_down.load();
    exit_allowed_at_install = s.core->run.exit_allowed();
  };
  request_quit(s.core);
  ASSERT_TRUE(quit_done(s));
  ASSERT_EQ(fake.installs().size(), 1u);
  EXPECT_EQ(fake.installs()[0].version, "0.11.0");
  EXPECT_TRUE(stopped_at_install);
  EXPECT_FALSE(exit_allowed_at_install);  // the exit waits for the installer's hand-over
  EXPECT_THAT(s.log_lines(), ElementsAre(kQuitLine, "stopped", "update: поставлено при выходе 0.11.0"));
}

TEST(RequestQuit, DuringAMigrationTheQuitWaitsWithTheNoticeOnTheStartPage) {
  set_language("ru");
  ShellSandbox s;
  auto& tray = s.with_tray();
  s.core->run.begin_migration();
  request_quit(s.core);
  request_quit(s.core);  // asked again: the notice and the window again, still no quit
  EXPECT_EQ(s.window->take_calls(), (Calls{kNotice, "show", kNotice, "show"}));
  EXPECT_FALSE(s.core->run.quit_started());
  EXPECT_TRUE(tray.visible());
  EXPECT_TRUE(s.log_lines().empty());

  // The start sequence ends the migration and, told of the quit, asks again.
  ASSERT_TRUE(s.core->run.end_migration());
  request_quit(s.core);
  EXPECT_EQ(s.window->take_calls(), Calls{"hide"});
  EXPECT_FALSE(tray.visible());
  ASSERT_TRUE(quit_done(s));
  EXPECT_THAT(s.log_lines(), ElementsAre(kQuitLine, "stopped"));
}

TEST(RequestQuit, TheNoticeIsInTheUserLanguage) {
  load_translations(pk::testing::fake_backend_app_dir());
  ShellSandbox s;
  s.core->run.begin_migration();
  set_language("en");
  request_quit(s.core);
  set_language("ru");
  EXPECT_EQ(
      s.window->take_calls().at(0),
      R"(run_script window.pkWork && window.pkWork({"quitting":"I will finish the update and close right away."});)");
}

// The window of the race: the start sequence ends the migration just while the deferred quit
// shows the window.
class MigrationEndsMeanwhile final : public desktop::MainWindow {
 public:
  void navigate(const std::string&) override {}
  void set_page_origins(const desktop::PageOrigins&) override {}
  void run_script(const std::string&) override {}
  void emit_page_event(const std::string&, const nlohmann::json&) override {}
  void show() override {
    quit_asked_at_end = run->end_migration();
    calls.push_back("show");
  }
  void present() override { calls.push_back("present"); }
  void hide() override { calls.push_back("hide"); }
  bool is_visible() override { return false; }
  void set_theme(desktop::WindowTheme) override {}
  std::optional<desktop::WindowTheme> current_theme() override { return std::nullopt; }
  bool set_background(desktop::Rgba) override { return true; }
  bool set_view_background(desktop::Rgba) override { return true; }
  void set_icon(const std::optional<RgbaImage>&) override {}
  std::optional<std::string> apply_backdrop(bool) override { return std::nullopt; }
  Calls calls;
  backend::RunState* run = nullptr;  // Core's run state
  bool quit_asked_at_end = false;  // what the end of the migration told the start sequence
};

TEST(RequestQuit, AQuitAskedJustAsTheMigrationEndsIsNotLost) {
  ShellSandbox base;
  auto window = std::make_shared<MigrationEndsMeanwhile>();
  auto core = std::make_shared<Core>(CoreParts{
      .main_window = window,
      .layout = base.core->layout,
      .log = base.core->log,
      .backend = base.core->backend,
      .prefs_store = PrefsStore(base.tmp.path() / "app-prefs.json", PrefsFile{}),
  });
  window->run = &core->run;
  core->run.begin_migration();
  request_quit(core);
  // The quit was remembered before the migration ended, so its end tells the start sequence,
  // which asks again: the quit happens then, once.
  EXPECT_FALSE(core->run.quit_started());
  ASSERT_TRUE(window->quit_asked_at_end);
  request_quit(core);
  EXPECT_TRUE(core->run.quit_started());
  EXPECT_EQ(window->calls, (Calls{"show", "hide"}));
  EXPECT_TRUE(wait_until([&] { return core->run.exit_allowed(); }));
  // A later call changes nothing.
  request_quit(core);
  EXPECT_THAT(base.log_lines(), ElementsAre(kQuitLine, "stopped"));
}

TEST(RequestQuit, TwoQuitsAtOnceStartOneQuitThread) {
  ShellSandbox s;
  s.with_tray();
  std::atomic<bool> go{false};
  std::thread menu([&] {
    while (!go) {
    }
    request_quit(s.core);
  });
  std::thread tray([&] {
    while (!go) {
    }
    s.tray->click("quit");
  });
  go = true;
  menu.join();
  tray.join();
  ASSERT_TRUE(quit_done(s));
  EXPECT_EQ(s.window->take_calls(), Calls{"hide"});
  EXPECT_THAT(s.log_lines(), ElementsAre(kQuitLine, "stopped"));
}

// The event loop has already ended (nothing takes the exit any more): the quit still ends the
// process, with code 0, instead of leaving it running without a window.
TEST(QuitThreadDeathTest, WithoutAnEventLoopTheProcessEndsWithCodeZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        desktop::Application app(std::vector<std::string>{"pelikord"});
        ShellSandbox s(Prefs{}, &app);
        quit_thread(s.core);
        std::exit(3);  // not reached while the fault is mended
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace pk::shell
