// The tray following the back end, through the real binary in an isolated run with the staged fake
// back end, a stand-in tray host owned before the shell starts and a launcher-badge listener: the
// first status cycle (5 s after the first page), the pause item, the fallbacks to the status
// command, the holiday icon on tray and window, and the badge switch. Later cycles are forced by
// a pause click; "paused":false in the scenario's status keeps the status text as it is.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>

#include "core/png_test_support.h"
#include "desktop/launcher_badge_test_support.h"
#include "desktop/tray_test_support.h"
#include "shell/tray.h"
#include "shell/tray_icon.h"
#include "shell/tray_mark.h"
#include "staged_shell.h"

namespace pk::e2e {
namespace {

using desktop::testing::entry_id;
using desktop::testing::FakeTrayHost;
using desktop::testing::item_property;
using desktop::testing::layout_lines;
using desktop::testing::menu_layout;
using desktop::testing::RegisteredItem;
using desktop::testing::wait_until;
using fixtures::journal_events;
using nlohmann::json;
using shell::TrayState;
using namespace std::chrono_literals;

const std::string kBadgeUri = "application://app.pelikord.desktop.desktop ";

// The default status of the fake back end, with its pause state fixed.
json steady_status() {
  return {{"percent", 40}, {"done", 40},         {"pending", 60},
          {"failed", 0},   {"paused", false},    {"awaitingMe", 2},
          {"syncing", false}, {"account", {{"signedIn", true}}}};
}

RgbaImage marked(RgbaImage image, TrayState state) { return shell::tray_picture(std::move(image), state); }

class StatusE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    staged_.stage();
    ASSERT_TRUE(host_.ready());
  }

  const fs::path& data() const { return staged_.data(); }

  // Starts the shell and waits for its tray item.
  void start() {
    shell_ = staged_.start({}, {{"PELIKORD_DESKTOP_SELFTEST_JS", std::nullopt}});
    item_ = host_.wait_for_item(60s);
    ASSERT_TRUE(item_.has_value()) << "the tray never registered with the host";
  }

  void end() { expect_clean_exit(*shell_); }

  std::vector<std::string> lines() { return layout_lines(menu_layout(*item_)); }

  // The menu's status line (index 1) and pause item (index 4) come to these texts.
  bool menu_shows(const std::string& status, const std::string& pause) {
    return wait_until([&] {
      const auto l = lines();
      return l.size() >= 5 && l[1] == status + " (off)" && l[4] == pause;
    }, 60s);
  }

  void click(const std::string& label) {
    const int id = entry_id(menu_layout(*item_), label);
    ASSERT_GE(id, 0) << label;
    desktop::testing::click_menu_entry(*item_, id);
  }

  bool icon_becomes(const RgbaImage& want) {
    return wait_until([&] {
      const auto icon = desktop::testing::shown_icon(*item_);
      return icon && icon->width == want.width && icon->pixels == want.pixels;
    }, 30s);
  }
  bool title_becomes(const std::string& title) {
    return wait_until([&] { return item_property(*item_, "Title") == title; }, 30s);
  }

  bool logged(const std::string& text, std::chrono::milliseconds limit = 30s) { return e2e::logged(data(), text, limit); }
  std::size_t log_count(const std::string& prefix) { return e2e::log_count(data(), prefix); }

  // The _NET_WM_ICON sizes of the main window as xprop prints them ("Icon (20 x 20):" …).
  std::string window_icons() {
    std::string out;
    if (FILE* p = ::popen("xprop -name Pelikord -notype _NET_WM_ICON 2>&1", "r")) {
      char buf[4096];
      for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
      ::pclose(p);
    }
    return out;
  }

  StagedShell staged_;
  FakeTrayHost host_;
  desktop::testing::LauncherListener badge_;
  std::unique_ptr<ShellRun> shell_;
  std::optional<RegisteredItem> item_;
};

TEST_F(StatusE2e, TheFirstCycleShowsTheStatusAndThePauseItemPausesAndResumes) {
  start();
  ASSERT_TRUE(menu_shows("Разобрано 40% · в очереди 60", "Пауза забора")) << ::testing::PrintToString(lines());
  const auto http = journal_events(data(), "http");
  ASSERT_FALSE(http.empty());
  const auto status_get = std::find_if(http.begin(), http.end(), [](const json& e) { return e["target"] == "/app/shell/status"; });
  ASSERT_NE(status_get, http.end());
  EXPECT_EQ((*status_get)["method"], "GET");
  EXPECT_EQ((*status_get)["version"], "HTTP/1.0");
  EXPECT_EQ((*status_get)["authOk"], true);
  EXPECT_TRUE(journal_events(data(), "start", "status").empty()) << "no fallback to the command";
  EXPECT_TRUE(title_becomes("Pelikord — разбирает почту"));
  EXPECT_TRUE(icon_becomes(marked(shell::tray_icon_image(), TrayState::working)));
  EXPECT_TRUE(wait_until([&] {
    return std::ranges::count(badge_.heard, kBadgeUri + "{'count': <int64 2>, 'count-visible': <true>}") >= 1;
  })) << ::testing::PrintToString(badge_.heard);

  // Pause: the back end's state flips, and the next cycle comes at once.
  click("Пауза забора");
  ASSERT_TRUE(logged("pause on: Ok(Some(0))"));
  EXPECT_EQ(journal_events(data(), "pause").at(0)["arg"], "on");
  EXPECT_TRUE(menu_shows("На паузе · разобрано 40%", "Продолжить забор")) << ::testing::PrintToString(lines());
  EXPECT_TRUE(title_becomes("Pelikord — на паузе или ждёт"));
  EXPECT_TRUE(icon_becomes(marked(shell::tray_icon_image(), TrayState::paused)));

  // A second click while the command runs starts nothing.
  fixtures::write_scenario(data(), {{"pause", {{"sleepMs", 2500}}}});
  click("Продолжить забор");
  ASSERT_TRUE(fixtures::wait_until([&] { return journal_events(data(), "pause").size() == 2; }));
  EXPECT_TRUE(wait_until([&] { return lines().at(4) == "Продолжить забор (off)"; }));
  click("Продолжить забор");
  ASSERT_TRUE(logged("pause off: Ok(Some(0))"));
  EXPECT_TRUE(menu_shows("Разобрано 40% · в очереди 60", "Пауза забора"));
  EXPECT_EQ(journal_events(data(), "pause").size(), 2u);

  // A pause the back end refuses: the item stays "Пауза забора", enabled again.
  fixtures::write_scenario(data(), {{"pause", {{"exitCode", 1}}}});
  click("Пауза забора");
  ASSERT_TRUE(logged("pause on: Ok(Some(1))"));
  EXPECT_TRUE(menu_shows("Разобрано 40% · в очереди 60", "Пауза забора"));
  end();
}

TEST_F(StatusE2e, AFailedExchangeFallsBackToTheCommandAndAnUnreadableAnswerShowsNoStatus) {
  fixtures::write_scenario(data(), {{"status", {{"json", steady_status()}, {"http", {{"mode", "code"}}}}}});
  start();
  ASSERT_TRUE(logged("status: serve: HTTP/1.0 500 X — беру командой", 60s));
  EXPECT_TRUE(menu_shows("Разобрано 40% · в очереди 60", "Пауза забора"));
  EXPECT_EQ(journal_events(data(), "start", "status").size(), 1u);

  fixtures::write_scenario(data(), {{"status", {{"json", steady_status()}, {"http", {{"mode", "empty"}}}}}});
  click("Пауза забора");
  ASSERT_TRUE(logged("status: serve: пустой ответ — беру командой"));
  EXPECT_TRUE(fixtures::wait_until([&] { return journal_events(data(), "start", "status").size() == 2; }));
  EXPECT_TRUE(menu_shows("Разобрано 40% · в очереди 60", "Пауза забора"));

  fixtures::write_scenario(data(), {{"status", {{"json", steady_status()}, {"http", {{"mode", "garbage"}}}}}});
  const std::size_t status_lines = log_count("status: ");
  const std::size_t badge_signals = badge_.heard.size();
  click("Пауза забора");
  EXPECT_TRUE(wait_until([&] { return lines().at(1) == "Ход разбора неизвестен (off)"; }, 60s))
      << ::testing::PrintToString(lines());
  EXPECT_EQ(log_count("status: "), status_lines);
  EXPECT_EQ(journal_events(data(), "start", "status").size(), 2u);
  EXPECT_EQ(badge_.heard.size(), badge_signals) << "the badge keeps the last status";
  end();
}

TEST_F(StatusE2e, AHolidayIconOnTrayAndWindowAndTheOrdinaryOneBack) {
  const RgbaImage picture = pk::testing::solid_image(20, 20, 200, 30, 30);
  const fs::path icon = data() / "themes" / "icon-ny.png";
  fixtures::write_file(icon, pk::testing::encode_png(picture));
  json holiday = steady_status();
  holiday["theme"] = {{"id", "ny"}, {"icon", icon.string()}};
  fixtures::write_scenario(data(), {{"status", {{"json", holiday}}}});
  start();
  ASSERT_TRUE(logged("holiday icon: ny", 60s));
  EXPECT_TRUE(logged("tray icon: " + shell::fnv1a64_hex(picture.pixels)));
  EXPECT_TRUE(icon_becomes(marked(picture, TrayState::working)));
  EXPECT_TRUE(fixtures::wait_until([&] { return window_icons().find("Icon (20 x 20)") != std::string::npos; }))
      << window_icons();

  fixtures::write_scenario(data(), {{"status", {{"json", steady_status()}}}});
  click("Пауза забора");
  ASSERT_TRUE(logged("holiday icon: обычный"));
  // The start's own line and the one after the change: the ordinary picture's fingerprint both times.
  const std::string ordinary = "tray icon: " + shell::fnv1a64_hex(shell::tray_icon_image().pixels);
  EXPECT_TRUE(fixtures::wait_until([&] {
    const auto l = log_texts(data());
    return std::ranges::count(l, ordinary) == 2;
  })) << ::testing::PrintToString(log_texts(data()));
  EXPECT_TRUE(icon_becomes(marked(shell::tray_icon_image(), TrayState::working)));
  EXPECT_TRUE(fixtures::wait_until([&] { return window_icons().find("Icon (20 x 20)") == std::string::npos; }))
      << window_icons();
  end();
}

TEST_F(StatusE2e, WithTheBadgeSwitchedOffTheCountIsNotShown) {
  fixtures::write_file(data() / "app-prefs.json", R"({"dockBadge": false})");
  start();
  ASSERT_TRUE(menu_shows("Разобрано 40% · в очереди 60", "Пауза забора"));
  EXPECT_TRUE(wait_until([&] { return !badge_.heard.empty(); }));
  EXPECT_THAT(badge_.heard, ::testing::ElementsAre(kBadgeUri + "{'count-visible': <false>}"));
  end();
}

}  // namespace
}  // namespace pk::e2e
