// The back end's start through the real binary in an isolated run with the staged fake back end:
// the migration with its progress on the start page, the first page, a failed migration, the
// retry after a silent server, the what's-new page, a hidden start, schema.ok, a flooding
// migration. Screenshots of the start page's states go to pk::testing::screenshot_dir() for a person to look
// at; they are not compared.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>

#include "staged_shell.h"

namespace pk::e2e {
namespace {

using fixtures::journal_events;
using fixtures::read_file;
using fixtures::write_file;
using nlohmann::json;
using namespace std::chrono_literals;

class StartE2e : public ::testing::Test {
 protected:
  void SetUp() override { staged_.stage(); }

  const fs::path& data() const { return staged_.data(); }

  // An isolated run; no self-test script unless `env` names one.
  std::unique_ptr<ShellRun> run_shell(const std::vector<std::string>& args = {}, Env env = {}) {
    env.try_emplace("PELIKORD_DESKTOP_SELFTEST_JS", std::nullopt);
    return staged_.start(args, env);
  }

  // Whether the fake back end answered a GET of this target (the web view's request).
  bool served(const std::string& target, std::chrono::milliseconds limit = 30s) {
    return e2e::served(data(), target, limit);
  }

  bool logged(const std::string& text) {
    for (const auto& t : log_texts(data()))
      if (t == text) return true;
    return false;
  }

  // The lines' positions in desktop.log, in the order given; fails when one is missing.
  void expect_in_order(const std::vector<std::string>& texts) {
    const auto lines = log_texts(data());
    auto at = lines.begin();
    for (const auto& t : texts) {
      at = std::find(at, lines.end(), t);
      ASSERT_NE(at, lines.end()) << "missing or out of order: " << t;
    }
  }

  static void screenshot(const std::string& name) {
    fs::create_directories(pk::testing::screenshot_dir());
    const std::string command =
        "command -v import >/dev/null && import -window root '" + (pk::testing::screenshot_dir() / name).string() + "'";
    (void)std::system(command.c_str());
  }

  StagedShell staged_;
};

// The benchmark's probe of the start page runs in the start page itself, held there by a server
// that never listens (as the benchmark holds it), and its answer is one log line.
TEST_F(StartE2e, TheStartPageProbeAnswersFromTheStartPageInTheLog) {
  fixtures::write_scenario(data(), {{"serve", {{"neverListen", true}}}});
  write_file(data() / "probe.js", "return [location.href, typeof window.pkStage];");
  auto shell = run_shell({}, {{"PELIKORD_DESKTOP_START_PAGE_JS", (data() / "probe.js").string()}});
  const auto answer = wait_for_log(data(), "start page: ", 30s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, R"(start page: ["pelikord-app://localhost/index.html","function"])");
  const auto lines = log_texts(data());
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& t) { return t.starts_with("start page: "); }), 1);
  expect_clean_exit(*shell);
}

TEST_F(StartE2e, TheMigrationShowsItsProgressThenTheFirstPageOpensAndSchemaOkSkipsTheNextOne) {
  fixtures::write_scenario(data(), {{"migrate", {{"lineDelayMs", 1200}}}});
  // The self-test script asks the back end for a page of its own, so the journal shows where it ran.
  write_file(data() / "selftest.js",
             "fetch('/selftest?title=' + encodeURIComponent(document.title) + '&path=' + location.pathname);");
  auto shell = run_shell({}, {{"PELIKORD_DESKTOP_SELFTEST_JS", (data() / "selftest.js").string()}});
  ASSERT_TRUE(fixtures::wait_until([&] { return !journal_events(data(), "start", "migrate").empty(); }, 30s));
  // Two of the five progress lines are out; there is no event to wait for that the page painted them.
  std::this_thread::sleep_for(3s);
  screenshot("e2e-start-migrating.png");
  EXPECT_TRUE(journal_events(data(), "start", "serve").empty()) << "serve started during the migration";

  ASSERT_TRUE(served("/"));
  ASSERT_TRUE(wait_for_log(data(), "ready"));
  expect_in_order({"migrate: done", "ready"});
  const auto lines = log_texts(data());
  const auto done = std::find(lines.begin(), lines.end(), "migrate: done");
  const auto serve = std::find_if(lines.begin(), lines.end(), [](const std::string& t) { return t.starts_with("serve start pid="); });
  EXPECT_LT(done, serve);
  // First start: no what's-new page; the version is stored.
  EXPECT_FALSE(logged("whats-new: показываю"));
  EXPECT_NE(read_file(data() / "app-prefs.json").find("\"lastSeenVersion\": \"0.10.0\""), std::string::npos);
  EXPECT_FALSE(read_file(data() / "schema.ok").empty());
  // The self-test script ran in the back end's first page.
  EXPECT_TRUE(served("/selftest?title=fake%3A%2F&path=/", 20s));
  screenshot("e2e-start-first-page.png");  // the page has run a script: it is painted
  EXPECT_TRUE(logged("selftest: выполняю скрипт"));
  expect_clean_exit(*shell);

  // The next start of the same version skips the migration.
  shell = run_shell();
  ASSERT_TRUE(wait_for_log(data(), "ready", 30s, 2));
  EXPECT_TRUE(logged("migrate: база этой версии, пропускаю"));
  EXPECT_EQ(journal_events(data(), "start", "migrate").size(), 1u);
  expect_clean_exit(*shell);

  // A new migration file runs it again.
  write_file(staged_.app_dir / "src" / "Store" / "migrations" / "0004_next.sql", "");
  fixtures::write_scenario(data(), json::object());
  shell = run_shell();
  ASSERT_TRUE(wait_for_log(data(), "ready", 30s, 3));
  EXPECT_EQ(journal_events(data(), "start", "migrate").size(), 2u);
  expect_clean_exit(*shell);
}

TEST_F(StartE2e, AFailedMigrationShowsTheErrorAndStartsNoServe) {
  fixtures::write_scenario(data(), {{"migrate", {{"exitCode", 1}, {"lines", {"progress 0 2", "progress 1 2"}}}}});
  auto shell = run_shell();
  ASSERT_TRUE(wait_for_log(data(), "migrate завершился с кодом Some(1)"));
  // The start is over; nothing more may start.
  EXPECT_FALSE(fixtures::wait_until([&] { return !journal_events(data(), "start", "serve").empty(); }, 2s));
  screenshot("e2e-start-migration-failed.png");
  EXPECT_TRUE(journal_events(data(), "start", "worker").empty());
  EXPECT_FALSE(logged("ready"));
  EXPECT_FALSE(fs::exists(data() / "schema.ok"));
  expect_clean_exit(*shell);
}

TEST_F(StartE2e, ASilentServeGetsTheRetryButtonAndTheRetryStartsItAgain) {
  // The first serve never listens; the next one listens at once.
  fixtures::write_scenario(data(), {{"serve", {{"listenDelayMsByStart", {600000}}, {"listenDelayMs", 0}}}});
  write_file(data() / "app-prefs.json", "{\"lastSeenVersion\": \"0.10.0\"}\n");
  auto shell = run_shell();
  // The program's own 30 s after serve's start; the start before it is slow in the sanitizer
  // build on a busy machine.
  ASSERT_TRUE(wait_for_log(data(), "serve: порт не ответил за 30 с", 120s));
  ASSERT_TRUE(wait_for_log(data(), "serve start pid="));
  EXPECT_FALSE(logged("ready"));
  std::this_thread::sleep_for(500ms);  // the page paints the button
  screenshot("e2e-start-retry.png");

  // The button is the start page's only control: the keyboard reaches it.
  ASSERT_EQ(std::system("xdotool search --onlyvisible --name '^Pelikord$' windowfocus --sync key Tab key Return"), 0);
  ASSERT_TRUE(wait_for_log(data(), "serve: «Повторить» — перезапускаю", 20s));
  ASSERT_TRUE(wait_for_log(data(), "ready", 20s));
  EXPECT_EQ(journal_events(data(), "start", "serve").size(), 2u);
  expect_in_order({"serve: порт не ответил за 30 с", "serve: «Повторить» — перезапускаю", "serve exit Ok(None)",
                   "serve: порт ответил позже", "ready"});
  EXPECT_TRUE(served("/"));
  screenshot("e2e-start-after-retry.png");
  expect_clean_exit(*shell);
}

TEST_F(StartE2e, AVersionChangeOpensWhatsNewWithTheOldVersionEncoded) {
  write_file(data() / "app-prefs.json", "{\"lastSeenVersion\": \"0.9.3 beta&x\"}\n");
  auto shell = run_shell();
  EXPECT_TRUE(served("/app/whats-new?from=0.9.3+beta%26x"));
  ASSERT_TRUE(wait_for_log(data(), "ready"));
  EXPECT_TRUE(logged("whats-new: показываю"));
  EXPECT_NE(read_file(data() / "app-prefs.json").find("\"lastSeenVersion\": \"0.10.0\""), std::string::npos);
  // The lifecycle thread tells the back end of the update.
  EXPECT_TRUE(fixtures::wait_until(
      [&] {
        for (const auto& e : journal_events(data(), "event"))
          if (e.value("name", "") == "update") return true;
        return false;
      },
      20s));
  expect_clean_exit(*shell);
}

TEST_F(StartE2e, AHiddenStartLoadsTheFirstPageWithoutShowingTheWindow) {
  write_file(data() / "app-prefs.json", "{\"lastSeenVersion\": \"0.10.0\"}\n");
  auto shell = run_shell({"--hidden"});
  ASSERT_TRUE(served("/"));
  ASSERT_TRUE(wait_for_log(data(), "ready"));
  EXPECT_NE(std::system("xdotool search --onlyvisible --name '^Pelikord$' >/dev/null"), 0)
      << "the window is visible after a hidden start";
  expect_clean_exit(*shell);
}

TEST_F(StartE2e, AMigrationThatFloodsItsOutputDoesNotHoldTheStartUp) {
  fixtures::write_scenario(data(), {{"migrate", {{"lines", {"progress 1 2"}}, {"rawStdoutHex", "ff0a"}, {"floodBytes", 8 << 20}}}});
  auto shell = run_shell();
  ASSERT_TRUE(wait_for_log(data(), "ready", 60s));
  EXPECT_EQ(journal_events(data(), "exit", "migrate").size(), 1u);
  expect_clean_exit(*shell);
}

}  // namespace
}  // namespace pk::e2e
