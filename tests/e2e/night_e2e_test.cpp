// The night install through the test build of the shell: TZ puts the local time at 03:xx, the
// back end reports nothing pending, and the pre-downloaded installer runs at the loop's next cycle
// while the window is hidden, and never while it is shown.
#include <gtest/gtest.h>

#include <ctime>
#include <memory>

#include "update_run.h"

namespace pk::e2e {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A TZ value under which the local time now is 03:xx.
std::string tz_at_three_in_the_night() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  int east = ((3 - utc.tm_hour) % 24 + 24) % 24;  // hours east of UTC
  if (east > 12) east -= 24;
  // POSIX TZ counts hours west of UTC.
  return "PKT" + std::string(east >= 0 ? "-" : "+") + std::to_string(east >= 0 ? east : -east);
}

class NightE2e : public UpdateE2eTest {
 protected:
  void SetUp() override {
    UpdateE2eTest::SetUp();
    fixtures::write_file(data() / "app-prefs.json", R"({"updates.install": true})");
    fixtures::write_scenario(data(), {{"status",
                                       {{"json",
                                         {{"percent", 100}, {"done", 100}, {"pending", 0}, {"failed", 0},
                                          {"paused", false}, {"awaitingMe", 0}, {"syncing", false},
                                          {"account", {{"signedIn", true}}}}}}}});
    installer_ = marker_installer(out(), data());
  }

  void start_at_night(const std::vector<std::string>& args, fixtures::ServedFile file) {
    net_.offer("0.11.0", fixtures::minisign_sign(installer_, {.version = "0.11.0", .file_name = "p-0.11.0"}));
    file.body = installer_;
    net_.server.serve("/files/p-0.11.0", file);
    start(kPredownloadScript, args, {{"TZ", tz_at_three_in_the_night()}});
  }
  // A hint newer than the running version starts the loop's next cycle with a log line.
  void hint_and_wait_for_the_next_cycle(const std::string& version) {
    fixtures::write_file(data() / "update-hint.json", json{{"version", version}}.dump());
    ASSERT_TRUE(logged(data(), "update: сервер сообщил о " + version + " — проверяю", 150s));
  }

  std::string installer_;
};

TEST_F(NightE2e, WithTheWindowHiddenAndTheBackEndIdleThePredownloadedInstallerRunsAtNight) {
  start_at_night({"--hidden"}, {});
  ASSERT_TRUE(logged(data(), "update: скачиваю заранее 0.11.0"));
  ASSERT_TRUE(logged(data(), "update: ночная установка", 180s)) << ::testing::PrintToString(log_texts(data()));
  EXPECT_TRUE(exited_with(shell_->wait_exit(60s), 0));
  EXPECT_TRUE(fixtures::wait_until([&] { return fs::exists(out() / "second"); }, 30s));
  EXPECT_EQ(updates::line_of(fixtures::read_file(out() / "first"), "args"), "--passive");
  EXPECT_TRUE(logged(data(), "update: поставлено 0.11.0, перезапуск", 1s));
  EXPECT_EQ(stored_failures(data()), 0);
}

TEST_F(NightE2e, WhileTheWindowIsShownNothingIsInstalledAtNight) {
  start_at_night({}, {.piece = 64, .hold = true});
  // The installer is held in memory and the back end has reported its status before the loop's
  // second cycle; that cycle's decision is made before the third begins.
  ASSERT_TRUE(page_answer(data(), "downloading").has_value());
  net_.server.release();
  ASSERT_TRUE(page_answer(data(), "predownloaded").has_value());
  ASSERT_TRUE(fixtures::wait_until([&] {
    for (const auto& e : fixtures::journal_events(data(), "http"))
      if (e.value("target", "") == "/app/shell/status") return true;
    return false;
  }, 60s));
  hint_and_wait_for_the_next_cycle("0.12.0");
  hint_and_wait_for_the_next_cycle("0.13.0");
  EXPECT_EQ(log_count(data(), "update: ночная установка"), 0u);
  EXPECT_FALSE(fs::exists(out() / "first"));
  expect_clean_exit(*shell_, 60s);
}

}  // namespace
}  // namespace pk::e2e
