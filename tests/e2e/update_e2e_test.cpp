// Updates through the test build of the shell: the update server on loopback, the fake back end,
// a stand-in tray host, and a self-test script in the back end's page that listens for
// update-available and calls the update commands step by step as the test moves on.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>

#include "build_info.h"
#include "desktop/tray_test_support.h"
#include "update_run.h"

namespace pk::e2e {
namespace {

using desktop::testing::FakeTrayHost;
using desktop::testing::layout_lines;
using desktop::testing::menu_layout;
using desktop::testing::RegisteredItem;
using nlohmann::json;
using namespace std::chrono_literals;

// Listens, checks once, then runs each step when the fake back end's /selftest/step names it.
const std::string kOfferScript = std::string("(async () => {\n") + kSelftestHelpers + R"JS(
  const reached = async (want) => {
    while ((await (await fetch('/selftest/step')).text()) !== want) await new Promise((r) => setTimeout(r, 100));
  };
  let events = 0;
  await window.pelikord.listen('update-available', (payload) => post('event' + (++events), true, payload));
  await call('check', 'check_update', {});
  for (const [step, command, args] of [['latest', 'check_update', {}], ['again', 'check_update', {}],
                                       ['skip', 'skip_version', { version: '0.11.0' }],
                                       ['error', 'check_update', {}], ['unskip', 'skip_version', { version: '' }]]) {
    await reached(step);
    await call(step, command, args);
  }
})();
)JS";

class UpdateE2e : public UpdateE2eTest {
 protected:
  void SetUp() override {
    UpdateE2eTest::SetUp();
    ASSERT_TRUE(host_.ready());
  }

  void start_with_tray(const std::string& script) {
    start(script);
    item_ = host_.wait_for_item(60s);
    ASSERT_TRUE(item_.has_value()) << "the tray never registered with the host";
  }
  void step(const std::string& name) { fixtures::write_scenario(data(), {{"selftest", {{"step", name}}}}); }
  std::vector<std::string> tray() { return layout_lines(menu_layout(*item_)); }
  // The tray menu comes to show the update entry at position 7 with this text, or to have none.
  bool tray_offers(const std::optional<std::string>& text) {
    return desktop::testing::wait_until([&] {
      const auto l = tray();
      const bool any = std::any_of(l.begin(), l.end(), [](const std::string& e) { return e.starts_with("Доступна"); });
      return text ? l.size() > 7 && l[7] == *text : !any;
    }, 30s);
  }

  FakeTrayHost host_;
  std::optional<RegisteredItem> item_;
};

TEST_F(UpdateE2e, AReleaseIsOfferedInThePageTheBackEndAndTheTrayAndWithdrawnWhenSkippedOrGone) {
  // Automatic checks off: every check of this run is the page's.
  fixtures::write_file(data() / "app-prefs.json", R"({"updates.check": false})");
  const std::string signature = fixtures::minisign_sign("installer", {.version = "0.11.0", .file_name = "p-0.11.0"});
  net_.offer("0.11.0", signature, R"({"title":"Быстрее и тише","items":[]})");
  start_with_tray(kOfferScript);

  const PageAnswer checked = answer("check");
  ASSERT_TRUE(checked.ok) << checked.value;
  const json status = json::parse(checked.value);
  EXPECT_EQ(status["available"]["version"], "0.11.0");
  EXPECT_EQ(status["available"]["notes"]["title"], "Быстрее и тише");
  const PageAnswer event = answer("event1");
  EXPECT_EQ(json::parse(event.value),
            json::parse(R"({"notes":{"items":[],"title":"Быстрее и тише"},"title":"Быстрее и тише","version":"0.11.0"})"));
  EXPECT_TRUE(fixtures::wait_until([&] { return !update_events(data()).empty(); }, 30s));
  EXPECT_EQ(update_events(data()), std::vector<std::string>{R"({"action":"shown","to_version":"0.11.0"})"});
  EXPECT_TRUE(logged(data(), "update: предлагаю 0.11.0"));
  ASSERT_TRUE(tray_offers("Доступна версия 0.11.0 — подробнее")) << ::testing::PrintToString(tray());

  // A manifest that is not newer: no release, the entry goes.
  net_.offer("0.10.0", signature);
  step("latest");
  const PageAnswer latest = answer("latest");
  ASSERT_TRUE(latest.ok) << latest.value;
  EXPECT_TRUE(json::parse(latest.value)["available"].is_null());
  EXPECT_TRUE(logged(data(), "update: версия последняя"));
  EXPECT_TRUE(tray_offers(std::nullopt)) << ::testing::PrintToString(tray());

  // Offered again, then skipped: the entry goes, the back end hears of the skip.
  net_.offer("0.11.0", signature);
  step("again");
  ASSERT_TRUE(answer("again").ok);
  EXPECT_TRUE(tray_offers("Доступна версия 0.11.0 — подробнее"));
  step("skip");
  EXPECT_EQ(json::parse(answer("skip").value)["skipped"], "0.11.0");
  EXPECT_TRUE(tray_offers(std::nullopt)) << ::testing::PrintToString(tray());
  EXPECT_TRUE(logged(data(), "update: пропустить 0.11.0"));

  // The server answers 500: the page gets the fixed text, the log the updater's own.
  net_.server.serve(updates::manifest_path(), {.status = 500, .body = "down"});
  step("error");
  const PageAnswer failed = answer("error");
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.value, json("Не получилось проверить обновления. Проверьте подключение к интернету.").dump());
  EXPECT_TRUE(fixtures::wait_until([&] {
    const auto l = log_texts(data());
    return std::any_of(l.begin(), l.end(), [](const std::string& t) {
      return t.starts_with("update: ") && t.find("500") != std::string::npos;
    });
  }, 30s));

  // The skip cleared: the release the failed check left in place is offered again; its entry
  // opens the update page.
  step("unskip");
  ASSERT_TRUE(answer("unskip").ok);
  ASSERT_TRUE(tray_offers("Доступна версия 0.11.0 — подробнее")) << ::testing::PrintToString(tray());
  desktop::testing::click_menu_entry(*item_, desktop::testing::entry_id(menu_layout(*item_),
                                                                        "Доступна версия 0.11.0 — подробнее"));
  EXPECT_TRUE(fixtures::wait_until([&] {
    for (const auto& e : fixtures::journal_events(data(), "http"))
      if (e.value("target", "") == "/app/update") return true;
    return false;
  }, 30s));
  // Three offers reached the page (the first check, the one after "latest", the unskip); the
  // back end heard "shown" once and the skip once.
  EXPECT_TRUE(answer("event3").ok);
  // Each event reaches the back end through a command of its own, started a moment after the call.
  EXPECT_TRUE(fixtures::wait_until([&] { return update_events(data()).size() >= 2; }, 30s));
  EXPECT_EQ(update_events(data()), (std::vector<std::string>{R"({"action":"shown","to_version":"0.11.0"})",
                                                             R"({"action":"skipped","to_version":"0.11.0"})"}));

  const auto status_code = shell_->terminate();
  EXPECT_TRUE(status_code && WIFEXITED(*status_code) && WEXITSTATUS(*status_code) == 0);
}

// A connection to the relay on 127.0.0.1 that sends one request and is kept open (-1 when it could
// not connect).
int send_to_stalled_relay(std::uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// A quit while the relay holds a /fetch and a /download whose upstream has stalled after its first
// bytes: the exit no longer waits out their time-outs (120 s and 4 h).
TEST_F(UpdateE2eTest, AQuitWithStalledRelayTransfersEndsWithoutWaitingForThem) {
  net_.server.serve("/stalled", {.body = std::string(64 * 1024, 's'), .piece = 1024, .hold = true});
  const nlohmann::json hosts = {{updates::update_host(), net_.server.port()},
                                {"pelikord.app", net_.server.port()},
                                {"github.com", net_.server.port()}};
  fixtures::write_file(net_.file, nlohmann::json{{"hosts", hosts},
                                                 {"ca", fixtures::read_file(updates::kTlsDir / "ca.pem")}}.dump());
  start("");
  ASSERT_TRUE(fixtures::wait_until([&] { return !fixtures::read_file(data() / "relay-test.txt").empty(); }, 60s));
  const std::string value = fixtures::read_file(data() / "relay-test.txt");
  const auto colon = value.find(':');
  ASSERT_NE(colon, std::string::npos);
  const auto port = static_cast<std::uint16_t>(std::stoi(value.substr(0, colon)));
  const std::string token = "X-Relay-Token: " + value.substr(colon + 1) + "\r\n";
  const int fetch = send_to_stalled_relay(port, "POST /fetch HTTP/1.1\r\n" + token +
                                                    "X-Relay-Url: https://pelikord.app/stalled\r\n"
                                                    "X-Relay-Method: GET\r\nX-Relay-Timeout: 120\r\n"
                                                    "Content-Length: 0\r\n\r\n");
  const int download = send_to_stalled_relay(port, "POST /download HTTP/1.1\r\n" + token +
                                                       "X-Relay-Url: https://github.com/stalled\r\n"
                                                       "Content-Length: 0\r\n\r\n");
  EXPECT_GE(fetch, 0);
  EXPECT_GE(download, 0);
  ASSERT_TRUE(fixtures::wait_until([&] { return net_.server.requests().size() >= 2; }, 30s));

  // The back end stops within its 5 s; the exit follows at once rather than after the transfers.
  const auto status = shell_->terminate(30s);
  EXPECT_TRUE(exited_with(status, 0)) << "exit status " << status.value_or(-1);
  if (fetch >= 0) ::close(fetch);
  if (download >= 0) ::close(download);
}

// The program users get, built here without an update server: the page's check says that this
// build does not check for updates, and nothing is asked of any server.
TEST_F(UpdateE2eTest, ABuildWithoutAnUpdateServerSaysItDoesNotCheck) {
  if (std::string(build::kUpdateEndpoint).size() > 0) GTEST_SKIP() << "this build names an update server";
  StagedShell shipped;
  ASSERT_NO_FATAL_FAILURE(shipped.stage(pk::testing::build_dir() / "pelikord"));
  staged_.exe = shipped.exe;
  start(std::string("(async () => {\n") + kSelftestHelpers + R"JS(
  await call('check', 'check_update', {});
})();
)JS");
  const PageAnswer check = answer("check");
  EXPECT_FALSE(check.ok);
  EXPECT_EQ(check.value, json("Эта сборка Pelikord не проверяет обновления.").dump());
  EXPECT_TRUE(logged(data(), "update: no update server configured"));
  EXPECT_TRUE(net_.server.requests().empty());
  expect_clean_exit(*shell_);
}

}  // namespace
}  // namespace pk::e2e
