// The setup step through the real binary: the start line, the relay test file, the files of a
// normal run, the end on SIGTERM.
#include <gtest/gtest.h>

#include <regex>

#include "staged_shell.h"

namespace pk::e2e {
namespace {

using fixtures::read_file;
using fixtures::TempDir;
using fixtures::write_file;

class SetupE2e : public ::testing::Test {
 protected:
  void SetUp() override { staged_.stage(); }

  // Runs the shell in an isolated run until its start line, then ends it with SIGTERM.
  std::string start_line_of(const std::vector<std::string>& args, bool leave_restart_page) {
    TempDir data("pk-e2e-data");
    if (leave_restart_page) write_file(data.path() / "open-after-restart.txt", "/thread/7");
    ShellRun shell(staged_.exe, args, isolated_env(data.path()));
    const auto line = wait_for_log(data.path(), "start ");
    expect_clean_exit(shell);
    return line.value_or("<no start line>");
  }

  StagedShell staged_;
};

TEST_F(SetupE2e, StartLineFlags) {
  const struct {
    std::vector<std::string> args;
    bool restart_page;
    const char* hidden;
  } cases[] = {
      {{}, false, "false"},
      {{"--hidden"}, false, "true"},
      {{"--hidden", "pelikord://open/today"}, false, "false"},
      {{"--hidden"}, true, "false"},
      {{"--Hidden"}, false, "false"},
      {{"-hidden"}, false, "false"},
  };
  const std::regex form("^start 0\\.10\\.0 port=([0-9]+) app=(.*) relay=true proxy=(true|false) test=true "
                        "hidden=(true|false)$");
  for (const auto& c : cases) {
    const std::string line = start_line_of(c.args, c.restart_page);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, form)) << line;
    EXPECT_EQ(m[2].str(), (staged_.exe.parent_path() / "app").string());
    EXPECT_EQ(m[4].str(), c.hidden) << line;
  }
}

TEST_F(SetupE2e, RelayTestFileHoldsPortAndTokenAndTheRelayRefusesAWrongToken) {
  TempDir data("pk-e2e-data");
  ShellRun shell(staged_.exe, {}, isolated_env(data.path()));
  ASSERT_TRUE(wait_for_log(data.path(), "start "));
  const std::string value = read_file(data.path() / "relay-test.txt");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(value, m, std::regex("^([0-9]+):([0-9a-f]{48})$"))) << value;
  EXPECT_EQ(fs::status(data.path() / "relay-test.txt").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  const auto port = static_cast<std::uint16_t>(std::stoi(m[1]));
  const auto answer = fixtures::http_exchange(
      port, "POST /fetch HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Relay-Token: " + std::string(48, '0') +
                "\r\nX-Relay-Url: https://pelikord.app/\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->rfind("HTTP/1.1 403", 0), 0u) << *answer;
  EXPECT_NE(answer->find("X-Relay-Error: forbidden"), std::string::npos) << *answer;
  // The token never reaches the log.
  EXPECT_EQ(read_file(data.path() / "log" / "desktop.log").find(m[2].str()), std::string::npos);
  expect_clean_exit(shell);
}

TEST_F(SetupE2e, NormalRunWritesTheSchemeAndAutostartEntriesOnce) {
  OwnHome home;
  // A normal run keeps its data in the folder `data` next to the executable, made at the first start.
  const fs::path data_dir = staged_.exe.parent_path() / "data";
  const Env env = home.normal_run_env();
  for (int run = 0; run < 2; ++run) {
    if (run == 1) {
      EXPECT_FALSE(fs::exists(home.path() / ".config/autostart"));
    }
    ShellRun shell(staged_.exe, {}, env);
    ASSERT_TRUE(wait_for_log(data_dir, "start ", std::chrono::seconds(30), run + 1)) << "run " << run;
    const auto status = shell.terminate();
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "run " << run;
    EXPECT_TRUE(fs::exists(data_dir / ".pelikord"));
    // The second start runs with the setting on.
    if (run == 0) write_file(data_dir / "app-prefs.json", "{\"autostart\": true}\n");
  }
  int registered = 0;
  for (const auto& t : log_texts(data_dir)) registered += t == "scheme: pelikord:// зарегистрирована";
  EXPECT_EQ(registered, 1);
  const std::string entry =
      read_file(home.path() / ".local/share/applications/app.pelikord.desktop-url-handler.desktop");
  EXPECT_NE(entry.find("MimeType=x-scheme-handler/pelikord;"), std::string::npos) << entry;
  // The staged path holds no reserved character: it stands unquoted, as every launcher reads it.
  EXPECT_NE(entry.find("Exec=" + staged_.exe.string() + " %u\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("Icon=app.pelikord.desktop\n"), std::string::npos) << entry;
  EXPECT_NE(read_file(home.path() / ".config/mimeapps.list").find("x-scheme-handler/pelikord="), std::string::npos);
  const std::string autostart = read_file(home.path() / ".config/autostart/app.pelikord.desktop.desktop");
  EXPECT_NE(autostart.find("Exec=" + staged_.exe.string() + " --hidden\n"), std::string::npos) << autostart;
  EXPECT_NE(autostart.find("Icon=app.pelikord.desktop\n"), std::string::npos) << autostart;
  EXPECT_FALSE(fs::exists(data_dir / "relay-test.txt"));
}

}  // namespace
}  // namespace pk::e2e
