#include "shell/quit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/i18n.h"
#include "shell/shell_test_support.h"

namespace pk::shell {
namespace {

using testing::Calls;
using ::testing::ElementsAre;
using testing::eventually;
using testing::ShellSandbox;

constexpr const char* kQuitLine = "quit: окно спрятано, останавливаю процессы";
constexpr const char* kNotice =
    R"(run_script window.pkWork && window.pkWork({"quitting":"Закончу обновление и сразу закроюсь."});)";

// The quit has run to its end: the back end stopped, the exit allowed.
bool quit_done(const ShellSandbox& s) {
  return eventually([&] { return s.core->exit_allowed.load(); });
}

TEST(RequestQuit, OutsideAMigrationTheWindowAndIconGoAndTheQuitThreadStopsTheBackEnd) {
  set_language("ru");
  ShellSandbox s;
  auto& tray = s.with_tray();
  std::atomic<bool> stopped_before_install{true};
  set_shell_hooks({.install_at_quit = [&](const app::SharedCore& core) {
    stopped_before_install = core->backend->shutting_down.load();
  }});
  request_quit(s.core);
  EXPECT_TRUE(s.core->quit_started.load());
  EXPECT_EQ(s.window->take_calls(), Calls{"hide"});
  EXPECT_FALSE(tray.visible());
  ASSERT_TRUE(quit_done(s));
  EXPECT_FALSE(stopped_before_install);  // the install comes first, then the stop
  EXPECT_TRUE(s.core->backend->stopped);
  EXPECT_EQ(pk::testing::read_text(s.data_dir / "worker.stop"), "stop");
  EXPECT_THAT(s.log_lines(), ElementsAre(kQuitLine, "stopped"));
}

TEST(RequestQuit, DuringAMigrationTheQuitWaitsWithTheNoticeOnTheStartPage) {
  set_language("ru");
  ShellSandbox s;
  auto& tray = s.with_tray();
  s.core->migrating.store(true);
  request_quit(s.core);
  request_quit(s.core);  // asked again: the notice and the window again, still no quit
  EXPECT_EQ(s.window->take_calls(), (Calls{kNotice, "show", kNotice, "show"}));
  EXPECT_TRUE(s.core->quit_after_migration.load());
  EXPECT_FALSE(s.core->quit_started.load());
  EXPECT_TRUE(tray.visible());
  EXPECT_TRUE(s.log_lines().empty());

  // The start sequence ends the migration and, seeing the flag, asks again.
  s.core->migrating.store(false);
  if (s.core->quit_after_migration.load()) request_quit(s.core);
  EXPECT_EQ(s.window->take_calls(), Calls{"hide"});
  EXPECT_FALSE(tray.visible());
  ASSERT_TRUE(quit_done(s));
  EXPECT_THAT(s.log_lines(), ElementsAre(kQuitLine, "stopped"));
}

TEST(RequestQuit, TheNoticeIsInTheUserLanguage) {
  load_translations(PK_FAKE_BACKEND_APP_DIR);
  ShellSandbox s;
  s.core->migrating.store(true);
  set_language("en");
  request_quit(s.core);
  set_language("ru");
  EXPECT_EQ(
      s.window->take_calls().at(0),
      R"(run_script window.pkWork && window.pkWork({"quitting":"I will finish the update and close right away."});)");
}

// The window of the race: the start sequence clears `migrating` (and has already looked at
// quit_after_migration) just while the quit shows the window.
class MigrationEndsMeanwhile final : public desktop::MainWindow {
 public:
  void navigate(const std::string&) override {}
  void run_script(const std::string&) override {}
  void show() override {
    migrating->store(false);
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
  std::atomic<bool>* migrating = nullptr;  // Core's flag
};

TEST(RequestQuit, AQuitAskedJustAsTheMigrationEndsIsNotLost) {
  ShellSandbox base;
  auto window = std::make_shared<MigrationEndsMeanwhile>();
  auto core = std::make_shared<app::Core>(app::CoreParts{
      .main_window = window,
      .backend = base.core->backend,
      .prefs_store = PrefsStore(base.tmp.path() / "app-prefs.json", PrefsFile{}),
  });
  window->migrating = &core->migrating;
  core->migrating.store(true);
  request_quit(core);
  // The start sequence read quit_after_migration before it was set and will not ask again:
  // the quit happens at once.
  EXPECT_TRUE(core->quit_started.load());
  EXPECT_EQ(window->calls, (Calls{"show", "hide"}));
  EXPECT_TRUE(eventually([&] { return core->exit_allowed.load(); }));
  // The start sequence's own late call, had it seen the flag, changes nothing.
  request_quit(core);
  EXPECT_THAT(base.log_lines(), ElementsAre(kQuitLine, "stopped"));
}

TEST(RequestQuit, TwoQuitsAtOnceStartOneQuitThread) {
  ShellSandbox s;
  s.with_tray();
  std::atomic<int> quit_threads{0};
  set_shell_hooks({.install_at_quit = [&](const app::SharedCore&) { ++quit_threads; }});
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
  EXPECT_EQ(quit_threads, 1);
  EXPECT_EQ(s.window->take_calls(), Calls{"hide"});
  EXPECT_THAT(s.log_lines(), ElementsAre(kQuitLine, "stopped"));
}

}  // namespace
}  // namespace pk::shell
