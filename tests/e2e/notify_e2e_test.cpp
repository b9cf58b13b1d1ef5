// Notifications through the real binary: the fake back end answers the poller, a real
// notification server (dunst, owning the name on the private bus before the shell starts) shows
// them, dbus-monitor records what the shell sent, and dunstctl clicks them.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <regex>

#include "platform/testing/spawn.h"
#include "staged_shell.h"

namespace pk::e2e {
namespace {

using namespace std::chrono_literals;
using fixtures::journal_events;
using fixtures::TempDir;
using fixtures::write_file;
using nlohmann::json;

// The standard output of a shell command line.
std::string run_output(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

bool notification_name_owned() {
  return run_output("gdbus call --session -d org.freedesktop.DBus -o /org/freedesktop/DBus "
                    "-m org.freedesktop.DBus.NameHasOwner org.freedesktop.Notifications 2>/dev/null")
             .find("true") != std::string::npos;
}

// A child process started from an argument vector, killed and reaped by the destructor.
class Child {
 public:
  explicit Child(std::vector<std::string> argv, const fs::path& output = "/dev/null") {
    pid_ = pk::testing::spawn_program(
        {.argv = std::move(argv), .search_path = true, .own_group = true, .out = {.file = output}});
    EXPECT_GT(pid_, 0) << std::strerror(errno);
  }
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

 private:
  pid_t pid_ = -1;
};

// dunst with notifications that never expire, owning the name before anything asks for it (D-Bus
// activation would start it without the display); gone, with the name released, at the end.
class Dunst {
 public:
  explicit Dunst(const fs::path& folder) {
    write_file(folder / "dunstrc",
               "[global]\n    markup = full\n    follow = none\n"
               "[urgency_low]\n    timeout = 0\n[urgency_normal]\n    timeout = 0\n[urgency_critical]\n    timeout = 0\n");
    child_.emplace(std::vector<std::string>{"dunst", "-config", (folder / "dunstrc").string()});
    owned_ = fixtures::wait_until(notification_name_owned, 30s);
  }
  ~Dunst() {
    child_.reset();
    fixtures::wait_until([] { return !notification_name_owned(); }, 10s);
  }
  bool owned() const { return owned_; }
  static int displayed() { return std::atoi(run_output("dunstctl count displayed").c_str()); }

 private:
  std::optional<Child> child_;
  bool owned_ = false;
};

// One Notify call as dbus-monitor printed it, with the id the server answered.
struct NotifyCall {
  std::vector<std::string> strings;  // app name, icon, title, body, then the actions
  std::string hints;
  std::uint32_t id = 0;
};

std::vector<NotifyCall> notify_calls(const fs::path& monitor_log) {
  const std::string log = fixtures::read_file(monitor_log);
  std::vector<NotifyCall> out;
  const std::regex call_re(R"(method call .* serial=(\d+) path=/org/freedesktop/Notifications; interface=org\.freedesktop\.Notifications; member=Notify\n)");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), call_re); it != std::sregex_iterator(); ++it) {
    NotifyCall call;
    const std::size_t body_start = it->position(0) + it->length(0);
    const std::size_t body_end = std::min(log.find("\nmethod ", body_start), log.find("\nsignal ", body_start));
    const std::string body = log.substr(body_start, body_end == std::string::npos ? std::string::npos : body_end - body_start);
    // dbus-monitor prints a string between quotes as it stands, to the end of its line.
    const std::regex str_re(R"re(string "(.*)"\n)re");
    for (auto s = std::sregex_iterator(body.begin(), body.end(), str_re); s != std::sregex_iterator(); ++s)
      call.strings.push_back((*s)[1]);
    call.hints = body;
    const std::regex reply_re("method return [^\\n]* reply_serial=" + (*it)[1].str() + "\\n\\s*uint32 (\\d+)");
    std::smatch reply;
    if (std::regex_search(log, reply, reply_re)) call.id = static_cast<std::uint32_t>(std::stoul(reply[1]));
    out.push_back(std::move(call));
  }
  return out;
}

class NotifyE2e : public ::testing::Test {
 protected:
  void SetUp() override { staged_.stage(); }

  const fs::path& data() const { return staged_.data(); }

  // app-prefs.json with these members over the defaults.
  void write_prefs(const json& members) { write_file(data() / "app-prefs.json", members.dump(2) + "\n"); }
  // The notify command's answer at its first start.
  void answer(const std::vector<std::string>& lines) {
    fixtures::write_scenario(data(), {{"notify", {{"linesByStart", json::array({lines})}}}});
  }
  void start_monitor() {
    monitor_.emplace(std::vector<std::string>{"dbus-monitor", "--session",
                                              "type='method_call',interface='org.freedesktop.Notifications'",
                                              "type='method_return'"},
                     monitor_log());
    ASSERT_TRUE(fixtures::wait_until([&] { return !fixtures::read_file(monitor_log()).empty(); }, 10s));
  }
  fs::path monitor_log() const { return work_.path() / "monitor.log"; }
  fs::path runtime_dir() const { return work_.path() / "run"; }
  std::unique_ptr<ShellRun> start_shell(Env env = {}) {
    // A user folder of its own, where no run installed the program's icon, as on a fresh machine.
    env["XDG_DATA_HOME"] = (work_.path() / "data-home").string();
    env["XDG_RUNTIME_DIR"] = make_runtime_dir(work_.path()).string();
    return staged_.start({"--hidden"}, env);
  }
  // The notify command ran and ended (its exit is journalled).
  bool polled(std::chrono::milliseconds limit = 60s) {
    return fixtures::wait_until([&] { return !journal_events(data(), "exit", "notify").empty(); }, limit);
  }
  bool served(const std::string& target, std::size_t times = 1) { return e2e::served(data(), target, 30s, times); }
  std::vector<std::string> notify_lines() {
    std::vector<std::string> out;
    for (const auto& t : log_texts(data()))
      if (t.rfind("notify: ", 0) == 0) out.push_back(t);
    return out;
  }
  StagedShell staged_;
  TempDir work_{"pk-e2e-notify"};
  std::optional<Child> monitor_;
};

TEST_F(NotifyE2e, AnEnabledNoticeIsShownEscapedAndItsClickOpensItsPage) {
  Dunst dunst(work_.path());
  ASSERT_TRUE(dunst.owned());
  start_monitor();
  write_prefs({{"notifyConsent", true}, {"notify.vip", true}});
  answer({"fake: notify",
          json::array({json{{"kind", "vip"}, {"title", "Письмо от VIP"},
                            {"body", "<b>Срочно</b> & <img src=\"http://127.0.0.1:9/x.png\">"},
                            {"url", "/app/thread/42"}},
                       json::array({"deadline", "Срок"}), json::array({"mystery", "?"})})
              .dump()});
  auto shell = start_shell();
  ASSERT_TRUE(polled());
  ASSERT_TRUE(fixtures::wait_until([&] { return notify_calls(monitor_log()).size() == 1 && Dunst::displayed() == 1; }, 30s))
      << fixtures::read_file(monitor_log());

  const auto notify = journal_events(data(), "notify");
  ASSERT_EQ(notify.size(), 1u);
  EXPECT_EQ(notify[0]["kinds"], json({"remindDue", "vip"}));
  EXPECT_EQ(notify[0]["followUpDays"], 5);

  const NotifyCall call = notify_calls(monitor_log()).at(0);
  ASSERT_GE(call.strings.size(), 6u);
  EXPECT_EQ(call.strings[0], "Pelikord");
  // An isolated run installs no icon: the notice names the program's icon file, which exists.
  const std::string icon_uri = "file://" + (runtime_dir() / "pelikord-icons" / "app.pelikord.desktop.png").string();
  EXPECT_EQ(call.strings[1], icon_uri);
  EXPECT_TRUE(fs::is_regular_file(runtime_dir() / "pelikord-icons" / "app.pelikord.desktop.png"));
  EXPECT_GT(fs::file_size(runtime_dir() / "pelikord-icons" / "app.pelikord.desktop.png"), 0u);
  const std::size_t image_path = call.hints.find("string \"image-path\"");
  ASSERT_NE(image_path, std::string::npos) << call.hints;
  const std::size_t value = call.hints.find("string \"", call.hints.find("variant", image_path));
  ASSERT_NE(value, std::string::npos) << call.hints;
  EXPECT_EQ(call.hints.substr(value, icon_uri.size() + 9), "string \"" + icon_uri + "\"") << call.hints;
  EXPECT_EQ(call.strings[2], "Письмо от VIP");
  // dunst reads markup: the body goes escaped, so it is shown as text and fetches nothing.
  EXPECT_EQ(call.strings[3], "&lt;b&gt;Срочно&lt;/b&gt; &amp; &lt;img src=\"http://127.0.0.1:9/x.png\"&gt;");
  EXPECT_EQ(call.strings[4], "default");
  EXPECT_EQ(call.strings[5], "Открыть Pelikord");
  EXPECT_TRUE(std::regex_search(call.hints, std::regex(R"(string "desktop-entry"\s+variant\s+string "app\.pelikord\.desktop-url-handler")")))
      << call.hints;
  ASSERT_NE(call.id, 0u);

  // Forged clicks from another connection, one for the real id and one for an id never shown,
  // are sent before the real click, so the shell has seen them by the time it logs that one.
  for (const std::uint32_t id : {call.id, call.id + 1000})
    EXPECT_EQ(std::system(("dbus-send --session --type=signal /org/freedesktop/Notifications "
                           "org.freedesktop.Notifications.ActionInvoked uint32:" +
                           std::to_string(id) + " string:default")
                              .c_str()),
              0);
  EXPECT_EQ(std::system("dunstctl action 0"), 0);
  ASSERT_TRUE(wait_for_log(data(), "notify: щелчок по уведомлению", 30s));
  EXPECT_TRUE(served("/app/thread/42"));
  EXPECT_EQ(notify_lines(), std::vector<std::string>{"notify: щелчок по уведомлению → /app/thread/42"});
  expect_clean_exit(*shell, 30s);
}

// A preferences file that does not read (a switch given as text) is kept aside at the start, and
// the user hears of it once: where it lies now and that the defaults are used; a click opens the
// settings.
TEST_F(NotifyE2e, AnUnreadablePreferencesFileIsToldOnceWithWhereItWasKept) {
  Dunst dunst(work_.path());
  ASSERT_TRUE(dunst.owned());
  start_monitor();
  write_file(data() / "app-prefs.json", "{\"menubarIcon\": \"no\"}\n");
  auto shell = start_shell();
  ASSERT_TRUE(wait_for_log(data(), "ready", 60s));
  ASSERT_TRUE(fixtures::wait_until([&] { return Dunst::displayed() == 1; }, 30s)) << fixtures::read_file(monitor_log());
  const fs::path kept = data() / "app-prefs.json.unreadable";
  EXPECT_EQ(fixtures::read_file(kept), "{\"menubarIcon\": \"no\"}\n");
  const auto calls = notify_calls(monitor_log());
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_GE(calls[0].strings.size(), 4u);
  EXPECT_EQ(calls[0].strings[2], "Настройки сброшены");
  EXPECT_EQ(calls[0].strings[3], "Не получилось прочитать файл настроек. Он сохранён как " + kept.string() +
                                     ", а Pelikord работает с настройками по умолчанию.");
  EXPECT_EQ(std::system("dunstctl action 0"), 0);
  EXPECT_TRUE(served("/app/settings"));
  expect_clean_exit(*shell, 30s);
  EXPECT_EQ(notify_calls(monitor_log()).size(), 1u);
}

TEST_F(NotifyE2e, FourNoticesBecomeOneSummaryThatOpensTheFirstPage) {
  Dunst dunst(work_.path());
  ASSERT_TRUE(dunst.owned());
  start_monitor();
  write_prefs({{"notifyConsent", true}, {"notify.vip", true}});
  answer({R"([["vip","1"],["vip","2"],["remindDue","3"],["vip","4"]])"});
  auto shell = start_shell();
  ASSERT_TRUE(polled());
  ASSERT_TRUE(fixtures::wait_until([&] { return Dunst::displayed() == 1; }, 30s));
  ASSERT_TRUE(served("/"));
  const auto calls = notify_calls(monitor_log());
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].strings.at(2), "Pelikord");
  EXPECT_EQ(calls[0].strings.at(3), "Новых событий: 4. Откройте Pelikord, чтобы посмотреть.");
  EXPECT_EQ(std::system("dunstctl action 0"), 0);
  ASSERT_TRUE(wait_for_log(data(), "notify: щелчок по уведомлению → /", 30s));
  EXPECT_TRUE(served("/", 2));
  expect_clean_exit(*shell, 30s);
}

TEST_F(NotifyE2e, WithoutConsentTheNoticesAreCountedAndNothingIsShown) {
  Dunst dunst(work_.path());
  ASSERT_TRUE(dunst.owned());
  write_prefs({{"notifyConsent", false}, {"notify.vip", true}});
  answer({R"([["vip","1"],["deadline","off"],["vip","2"]])"});
  auto shell = start_shell();
  ASSERT_TRUE(wait_for_log(data(), "notify: ", 60s));
  EXPECT_EQ(notify_lines(), std::vector<std::string>{"notify: 2 событий, уведомления ещё не включены — не показываю"});
  EXPECT_EQ(Dunst::displayed(), 0);
  expect_clean_exit(*shell, 30s);
}

TEST_F(NotifyE2e, InQuietHoursNothingIsShownOrLogged) {
  Dunst dunst(work_.path());
  ASSERT_TRUE(dunst.owned());
  // A window of a few minutes around now, in UTC, the shell's time zone here.
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  const int minute = utc.tm_hour * 60 + utc.tm_min;
  auto hhmm = [](int m) {
    m = ((m % 1440) + 1440) % 1440;
    char text[6];
    std::snprintf(text, sizeof text, "%02d:%02d", m / 60, m % 60);
    return std::string(text);
  };
  write_prefs({{"notifyConsent", true},
               {"notify.vip", true},
               {"quiet.enabled", true},
               {"quiet.from", hhmm(minute - 5)},
               {"quiet.to", hhmm(minute + 10)}});
  answer({R"([["vip","1"]])"});
  auto shell = start_shell({{"TZ", "UTC"}});
  ASSERT_TRUE(polled());
  // The cycle ends right after the command; the quit that the signal starts takes far longer, so
  // whatever the cycle would log or show is there when the shell has ended.
  expect_clean_exit(*shell, 30s);
  EXPECT_EQ(notify_lines(), std::vector<std::string>{});
  EXPECT_EQ(Dunst::displayed(), 0);
}

TEST_F(NotifyE2e, WithoutAServerTheFailureIsLoggedAndTheShellRunsOn) {
  // Nothing owns the name; activating the installed server fails on this bus (it has no display).
  ASSERT_FALSE(notification_name_owned());
  write_prefs({{"notifyConsent", true}, {"notify.vip", true}});
  answer({R"([["vip","1"]])"});
  auto shell = start_shell();
  const auto line = wait_for_log(data(), "notify: ", 60s);
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("org.freedesktop"), std::string::npos) << *line;
  EXPECT_FALSE(shell->wait_exit(100ms)) << "the shell ended";
  expect_clean_exit(*shell, 30s);
}

}  // namespace
}  // namespace pk::e2e
