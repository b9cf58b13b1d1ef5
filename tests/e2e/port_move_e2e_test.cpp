// The back end's port taken by another program, through the real binary in an isolated run with
// the staged fake back end: before the back end is ready (during a slow migration) and after it
// (serve killed and its port taken at once), the window ends on the new port's first page and no
// request of the page reaches the other program; a page that failed while serve was away is
// asked for again once it is back.
#include <gtest/gtest.h>

#include <signal.h>

#include <map>
#include <memory>

#include "platform/testing/other_user_listener.h"
#include "staged_shell.h"

namespace pk::e2e {
namespace {

using fixtures::journal_events;
using fixtures::write_file;
using platform::OtherUserListener;
using namespace std::chrono_literals;

class PortMoveE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    staged_.stage();
    write_file(data() / "app-prefs.json", "{\"lastSeenVersion\": \"0.10.0\"}\n");
  }

  const fs::path& data() const { return staged_.data(); }

  std::unique_ptr<ShellRun> run_shell(const std::optional<std::string>& selftest = std::nullopt) {
    return staged_.start({}, {{"PELIKORD_DESKTOP_SELFTEST_JS",
                              selftest ? std::optional(write_selftest(data(), *selftest)) : std::nullopt}});
  }

  // The port after "<prefix>" in the first log line that begins with it.
  std::optional<std::uint16_t> logged_port(const std::string& prefix, std::chrono::milliseconds limit = 60s) {
    const auto line = wait_for_log(data(), prefix, limit);
    if (!line) return std::nullopt;
    const std::string rest = line->substr(prefix.size());
    return static_cast<std::uint16_t>(std::stoi(rest.substr(0, rest.find(' '))));
  }

  // Whether the fake back end answered a GET of the target on the port (by the request's Host).
  bool served_on(std::uint16_t port, const std::string& target, std::chrono::milliseconds limit = 60s) {
    const std::string host = "127.0.0.1:" + std::to_string(port);
    return fixtures::wait_until(
        [&] {
          for (const auto& e : journal_events(data(), "http"))
            if (e.value("method", "") == "GET" && e.value("target", "") == target && e.value("host", "") == host)
              return true;
          return false;
        },
        limit);
  }

  // Another program of this user takes the port as soon as it can be bound.
  static std::unique_ptr<OtherUserListener> take_port(std::uint16_t port) {
    std::unique_ptr<OtherUserListener> outsider;
    fixtures::wait_until(
        [&] {
          outsider = std::make_unique<OtherUserListener>(port, OtherUserListener::Owner::this_user);
          return outsider->available();
        },
        10s);
    return outsider;
  }

  std::uint32_t serve_pid() { return journal_events(data(), "start", "serve").back()["pid"].get<std::uint32_t>(); }

  StagedShell staged_;
};

// The port is taken while the database is migrated: serve's first start moves to a new one, and
// the first page is asked for there, though the window was built for the old one.
TEST_F(PortMoveE2e, APortTakenDuringTheMigrationEndsTheWindowOnTheNewPortsFirstPage) {
  fixtures::write_scenario(data(), {{"migrate", {{"lineDelayMs", 1000}}}});
  auto shell = run_shell();
  const auto chosen = logged_port("start 0.10.0 port=");
  ASSERT_TRUE(chosen);
  const auto outsider = take_port(*chosen);
  ASSERT_TRUE(outsider->available());
  ASSERT_TRUE(journal_events(data(), "start", "serve").empty()) << "the migration was over before the port was taken";
  const auto moved = logged_port("serve: порт " + std::to_string(*chosen) + " занят чужим процессом — перехожу на порт ");
  ASSERT_TRUE(moved);
  EXPECT_TRUE(served_on(*moved, "/")) << "the window never asked for the new port's first page";
  EXPECT_TRUE(wait_for_log(data(), "ready"));
  EXPECT_EQ(outsider->bytes_received(), 0u);
  expect_clean_exit(*shell);
}

// serve is killed once the first page is shown, and its port taken at once: serve comes back on a
// new port and the window opens "/" there once it answers; the page, which asks its server for a
// step every 100 ms, sends the other program nothing meanwhile.
TEST_F(PortMoveE2e, AServeKilledAndItsPortTakenAfterTheStartEndsTheWindowOnTheNewPort) {
  auto shell = run_shell(R"JS(
    (async () => {
      for (;;) {
        try { await fetch('/selftest/step?poll', {cache: 'no-store'}); } catch (e) {}
        await new Promise((r) => setTimeout(r, 100));
      }
    })();)JS");
  const auto chosen = logged_port("start 0.10.0 port=");
  ASSERT_TRUE(chosen);
  ASSERT_TRUE(served_on(*chosen, "/selftest/step?poll"));
  ASSERT_EQ(::kill(static_cast<pid_t>(serve_pid()), SIGKILL), 0);
  // The page's requests in flight while the shell hears of serve's end cannot be held; the program
  // is told at once, and another program binding the port after that gets nothing.
  ASSERT_TRUE(wait_for_log(data(), "serve exit "));
  const auto outsider = take_port(*chosen);
  ASSERT_TRUE(outsider->available());
  const auto moved = logged_port("serve: порт " + std::to_string(*chosen) + " занят чужим процессом — перехожу на порт ");
  ASSERT_TRUE(moved);
  EXPECT_TRUE(served_on(*moved, "/")) << "the window never asked for the new port's first page";
  EXPECT_EQ(outsider->bytes_received(), 0u) << "a request of the page reached the other program";
  expect_clean_exit(*shell);
}

// A page asked for while serve is away fails; once serve answers again on the same port it is
// asked for there.
TEST_F(PortMoveE2e, APageThatFailedWhileServeWasAwayIsAskedForAgainOnceItIsBack) {
  auto shell = run_shell(R"JS(
    (async () => {
      for (;;) {
        try { await fetch('/selftest/step?poll', {cache: 'no-store'}); } catch (e) { break; }
        await new Promise((r) => setTimeout(r, 100));
      }
      location.href = '/app/settings?after=away';
    })();)JS");
  const auto port = logged_port("start 0.10.0 port=");
  ASSERT_TRUE(port);
  ASSERT_TRUE(served_on(*port, "/selftest/step?poll"));
  ASSERT_EQ(::kill(static_cast<pid_t>(serve_pid()), SIGKILL), 0);
  EXPECT_TRUE(served_on(*port, "/app/settings?after=away")) << "the page that failed was not asked for again";
  EXPECT_EQ(journal_events(data(), "start", "serve").size(), 2u);
  expect_clean_exit(*shell);
}

}  // namespace
}  // namespace pk::e2e
