#include "app/page_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "app/run_at_login.h"
#include "backend/backend_test_support.h"
#include "backend/resources_test_support.h"
#include "backend/system_json.h"
#include "core/i18n.h"
#include "desktop/application.h"
#include "desktop/recording_menu_bar.h"
#include "desktop/recording_reply.h"
#include "platform/testing/fake_xdg_open.h"
#include "platform/testing/test_paths.h"
#include "shell/shell_test_support.h"
#include "updates/testing/fake_updater.h"
#include "updates/update_state.h"

namespace pk::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::Contains;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// An environment variable set for one test and put back afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class Commands : public ::testing::Test {
 protected:
  void SetUp() override {
    load_translations(pk::testing::fake_backend_app_dir());
    set_language("ru");
    core = s.core;
  }
  void TearDown() override { set_language("ru"); }

  // One call through the dispatch; the answer, which must come.
  desktop::RecordedAnswer call(const std::string& command, json args = json::object()) {
    desktop::RecordingReply r;
    EXPECT_TRUE(dispatch_command({command, std::move(args), "http://127.0.0.1:4123/"}, r.reply, core))
        << command;
    const auto answer = r.state->wait();
    EXPECT_TRUE(answer.has_value()) << command << " never answered";
    return answer.value_or(desktop::RecordedAnswer{false, "<no answer>", 0});
  }
  json ok(const std::string& command, json args = json::object()) {
    const auto a = call(command, std::move(args));
    EXPECT_TRUE(a.ok) << command << ": " << a.text;
    EXPECT_EQ(a.count, 1);
    return a.ok ? json::parse(a.text) : json();
  }
  std::string error(const std::string& command, json args = json::object()) {
    const auto a = call(command, std::move(args));
    EXPECT_FALSE(a.ok) << command << ": " << a.text;
    return a.text;
  }
  std::string prefs_file() const {
    return fs::exists(s.data_dir / "app-prefs.json") ? pk::testing::read_text(s.data_dir / "app-prefs.json") : "";
  }
  std::vector<std::string> pref_lines() const {
    std::vector<std::string> out;
    for (const auto& l : s.log_lines())
      if (l.starts_with("pref ") || l.starts_with("autostart")) out.push_back(l);
    return out;
  }

  desktop::Application app{std::vector<std::string>{"pk"}};
  shell::SharedCore core;  // what the calls get as Core
  shell::testing::ShellSandbox s{default_prefs(), &app};
  pk::testing::TempDir xdg{"pk-commands-xdg"};
  ScopedEnv config_home{"XDG_CONFIG_HOME", (xdg.path() / "config").string()};
  ScopedEnv runtime_dir{"XDG_RUNTIME_DIR", (xdg.path() / "run").string()};
};

TEST_F(Commands, NamesOutsideTheTableAreNotHandledAndGetNoAnswer) {
  for (const char* name : {"made_up", "App_info", " app_info", "app_info ", "Check_update", "skip_version "}) {
    desktop::RecordingReply r;
    EXPECT_FALSE(dispatch_command({name, json::object(), ""}, r.reply, core)) << name;
    EXPECT_FALSE(r.state->has_answer()) << name;
  }
}

TEST_F(Commands, AnArgumentThatCannotBeTakenIsAnsweredWithItsErrorAndNothingRuns) {
  platform::FakeXdgOpen xdg_open;
  const struct {
    std::string command;
    json args;
    std::string error;
  } cases[] = {
      {"set_pref", {{"value", true}}, "invalid args `key` for command `set_pref`: missing required key `key`"},
      {"set_pref", {{"key", 5}, {"value", true}}, "invalid args `key` for command `set_pref`: expected a string"},
      {"set_pref", {{"key", "dockBadge"}}, "invalid args `value` for command `set_pref`: missing required key `value`"},
      {"open_folder", json::object(), "invalid args `path` for command `open_folder`: missing required key `path`"},
      {"open_external", {{"url", nullptr}}, "invalid args `url` for command `open_external`: expected a string"},
      {"open_ics", {{"name", "a"}}, "invalid args `content` for command `open_ics`: missing required key `content`"},
      {"restart_app", {{"path", 5}}, "invalid args `path` for command `restart_app`: expected a string"},
      {"pick_file", {{"kind", true}}, "invalid args `kind` for command `pick_file`: expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(error(c.command, c.args), c.error) << c.command;

  core = nullptr;
  EXPECT_EQ(error("set_pref", {{"key", "dockBadge"}, {"value", false}}),
            "state not managed for field `core` on command `set_pref`");
  EXPECT_EQ(error("app_info"), "state not managed for field `core` on command `app_info`");
  EXPECT_EQ(error("pick_folder"), "state not managed for field `core` on command `pick_folder`");

  EXPECT_TRUE(pref_lines().empty());
  EXPECT_EQ(prefs_file(), "");
  EXPECT_FALSE(fs::exists(s.data_dir / "open-after-restart.txt"));
  EXPECT_TRUE(xdg_open.calls().empty());
}

TEST_F(Commands, AppInfoHasSixMembersInOrderAndOneBuildText) {
  const auto first = call("app_info");
  ASSERT_TRUE(first.ok);
  const auto info = nlohmann::ordered_json::parse(first.text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : info.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "build", "dataDir", "prefs", "update", "notifyConsent"}));
  EXPECT_EQ(first.text.find_first_of(" \n"), first.text.find(" · "));  // compact: the build's blanks only
  EXPECT_EQ(info["version"], "0.10.0");
  EXPECT_TRUE(std::regex_match(info["build"].get<std::string>(),
                               std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2} · [0-9a-f]{7}")))
      << info["build"];
  EXPECT_EQ(info["dataDir"], s.data_dir.string());
  EXPECT_EQ(info["prefs"].dump(), prefs_json(default_prefs()).dump());
  EXPECT_EQ(info["update"]["skipped"], nullptr);
  EXPECT_EQ(info["notifyConsent"], false);
  EXPECT_EQ(nlohmann::ordered_json::parse(call("app_info").text)["build"], info["build"]);
}

TEST_F(Commands, SetPrefStoresTheChangeLogsItAndAnswersTheSettings) {
  const json reply = ok("set_pref", {{"key", "notify.followUpDays"}, {"value", "+14"}});
  EXPECT_EQ(reply["notify.followUpDays"], 14);
  EXPECT_EQ(prefs_file_snapshot(s.core->prefs_store).prefs.notify_follow_up_days, 14u);
  EXPECT_THAT(prefs_file(), HasSubstr("\"notify.followUpDays\": 14,"));
  EXPECT_TRUE(prefs_file().ends_with("}\n"));
  EXPECT_FALSE(prefs_file_snapshot(s.core->prefs_store).notify_consent);

  ok("set_pref", {{"key", "notify.vip"}, {"value", false}});
  EXPECT_FALSE(prefs_file_snapshot(s.core->prefs_store).notify_consent);
  ok("set_pref", {{"key", "notify.vip"}, {"value", true}});
  EXPECT_TRUE(prefs_file_snapshot(s.core->prefs_store).notify_consent);
  EXPECT_EQ(pref_lines(), (std::vector<std::string>{"pref notify.followUpDays=\"+14\"", "pref notify.vip=false",
                                                    "pref notify.vip=true"}));

  // A refused value: its text, and the file as it was.
  const std::string before = prefs_file();
  EXPECT_EQ(error("set_pref", {{"key", "notify.followUpDays"}, {"value", 4294967303ull}}),
            "notify.followUpDays: нужно 3, 5, 7 или 14");
  EXPECT_EQ(error("set_pref", {{"key", "dockBadge"}, {"value", "true"}}), "dockBadge: нужно true или false");
  EXPECT_EQ(prefs_file(), before);
  EXPECT_EQ(pref_lines().size(), 3u);
}

TEST_F(Commands, ThemeIsAppliedBeforeTheStoreAndAnUnchangedThemeOrLanguageTakesTheShortWay) {
  // The store fails (a folder where the file goes): the theme is applied all the same.
  fs::create_directory(s.data_dir / "app-prefs.json");
  const std::string refused = error("set_pref", {{"key", "theme"}, {"value", "light"}});
  EXPECT_THAT(refused, HasSubstr("directory")) << refused;
  EXPECT_THAT(s.window->take_calls(), Contains("theme light"));
  EXPECT_TRUE(pref_lines().empty());
  EXPECT_TRUE(fs::is_directory(s.data_dir / "app-prefs.json"));
  fs::remove(s.data_dir / "app-prefs.json");

  // The failed store left the change in memory: "light" is in place, "dark" is a change.
  ok("set_pref", {{"key", "theme"}, {"value", "dark"}});
  EXPECT_THAT(s.window->take_calls(), Contains("theme dark"));
  ok("set_pref", {{"key", "theme"}, {"value", "auto"}});
  s.window->take_calls();
  const std::string stored = prefs_file();

  // "auto" is the stored empty theme; "ru" with "ru" stored: nothing is applied, stored or logged.
  for (const auto& [key, value] : std::vector<std::pair<std::string, json>>{{"theme", "auto"}, {"theme", ""}}) {
    const json reply = ok("set_pref", {{"key", key}, {"value", value}});
    EXPECT_EQ(reply["theme"], "");
  }
  EXPECT_TRUE(s.window->take_calls().empty());
  EXPECT_EQ(prefs_file(), stored);
  EXPECT_EQ(pref_lines(), (std::vector<std::string>{"pref theme=\"dark\"", "pref theme=\"auto\""}));
}

TEST_F(Commands, LanguageRebuildsTheMenuBarAndRetitlesTheTray) {
  auto bar = std::make_shared<desktop::RecordingMenuBar>();
  core->menus->menu_bar.set(bar);
  s.with_tray();
  {
    std::lock_guard lock(s.handles()->drawn_state_mutex);
    s.handles()->drawn_state = 1;
  }
  ok("set_pref", {{"key", "lang"}, {"value", "en"}});
  EXPECT_EQ(current_language(), Lang::kEn);
  ASSERT_EQ(bar->sets(), 1);
  EXPECT_EQ(bar->menus().at(0).text, "File");
  EXPECT_THAT(s.tray->take_calls(), ::testing::IsSupersetOf({"text open Open Pelikord", "tooltip Pelikord"}));
  // The same language again: the short way, no rebuild.
  ok("set_pref", {{"key", "lang"}, {"value", "en"}});
  EXPECT_EQ(bar->sets(), 1);
  EXPECT_EQ(pref_lines(), (std::vector<std::string>{"pref lang=\"en\""}));
}

// The update commands on a fake updater and the fake back end, whose journal has the back-end events.
class UpdateCommands : public Commands {
 protected:
  void SetUp() override {
    Commands::SetUp();
    core = u.core;
    u.with_tray();
  }
  // The payloads of the back-end event "update", once there are n of them.
  std::vector<std::string> events(std::size_t n) {
    std::vector<std::string> out;
    shell::testing::wait_until([&] {
      out.clear();
      for (const auto& e : fixtures::journal_events(b.data, "event"))
        if (e["name"] == "update") out.push_back(e["payloadRaw"]);
      return out.size() >= n;
    });
    return out;
  }
  std::vector<std::string> update_lines() const {
    std::vector<std::string> out;
    for (const auto& l : u.log_lines())
      if (l.starts_with("update: ")) out.push_back(l);
    return out;
  }

  updates::testing::FakeUpdater updater;
  backend::test_support::BackendSandbox b;
  shell::testing::ShellSandbox u{default_prefs(), s.core->app, b.backend,
                                 std::make_shared<updates::UpdateState>(updater.factory(), std::nullopt)};
  const updates::Release release{.version = "0.11.0", .url = "https://updates.pelikord.example/f", .signature = "s"};
};

// A release is known and its first offer was logged already: every offer retitles the tray's
// update entry, and nothing else of it leaves the process.
void know_release(updates::UpdateState& state, const std::string& version) {
  state.check_state.set(updates::CheckState{.available = updates::AvailableUpdate{.version = version}});
  state.offer_logged = true;
}

TEST_F(UpdateCommands, EffectsAfterTheStore) {
  know_release(*u.core->update_state, "0.11.0");
  const std::string offered = "text update Доступна версия 0.11.0 — подробнее";

  ok("set_pref", {{"key", "menubarIcon"}, {"value", false}});
  EXPECT_THAT(u.tray->take_calls(), Contains("visible 0"));
  ok("set_pref", {{"key", "updates.install"}, {"value", false}});
  ok("set_pref", {{"key", "notify.updates"}, {"value", true}});
  EXPECT_TRUE(u.badge->take_calls().empty());
  ok("set_pref", {{"key", "dockBadge"}, {"value", true}});
  const auto calls = u.tray->take_calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), offered), 2);
  // Nothing awaits the user yet: Core's badge is cleared, once.
  EXPECT_EQ(u.badge->take_calls(), (std::vector<std::string>{"clear"}));
}

TEST_F(UpdateCommands, UpdatesCheckTurnedOnStartsOneBackgroundCheck) {
  know_release(*u.core->update_state, "0.11.0");
  updater.checks = {std::unexpected(std::string("the server is away"))};

  ok("set_pref", {{"key", "updates.check"}, {"value", false}});
  ok("set_pref", {{"key", "updates.check"}, {"value", true}});
  ASSERT_TRUE(shell::testing::wait_until([&] {
    const auto lines = u.log_lines();
    return std::find(lines.begin(), lines.end(), "update: the server is away") != lines.end();
  }));
  EXPECT_EQ(updater.checks_run(), 1);
  // A failed check offers nothing: the tray's update entry is not touched.
  for (const auto& call : u.tray->take_calls()) EXPECT_FALSE(call.starts_with("text update")) << call;
}

TEST_F(UpdateCommands, CheckUpdateAnswersTheStatusOrLogsTheErrorAndAnswersTheFixedText) {
  updater.checks = {std::optional<updates::Release>(release), std::unexpected(std::string("connect: refused"))};
  const json found = ok("check_update");
  EXPECT_EQ(found["available"]["version"], "0.11.0");
  EXPECT_TRUE(found["checkedAt"].is_string());
  EXPECT_EQ(ok("update_progress"), found);
  EXPECT_THAT(u.tray->take_calls(), Contains("insert update 7"));

  EXPECT_EQ(error("check_update"), "Не получилось проверить обновления. Проверьте подключение к интернету.");
  EXPECT_EQ(update_lines(), (std::vector<std::string>{"update: есть 0.11.0", "update: предлагаю 0.11.0",
                                                      "update: connect: refused"}));
  EXPECT_EQ(ok("update_progress"), found);  // the failed check changed nothing

  // A build without an update server says so, and a release whose installer failed its signature
  // check is answered with that failure.
  updater.checks.push_back(std::unexpected(std::string(updates::kNoUpdateServer)));  // the third check
  updater.checks.push_back(std::optional<updates::Release>(release));
  EXPECT_EQ(error("check_update"), "Эта сборка Pelikord не проверяет обновления.");
  updates::reject_installer(*u.core->update_state, release);
  EXPECT_EQ(error("check_update"), "Обновление не прошло проверку подписи и не будет установлено.");
}

TEST_F(UpdateCommands, SkipVersionStoresReportsAndSetsTheTrimmedVersionAndLogsItAsSent) {
  updater.checks = {std::optional<updates::Release>(release)};
  ok("check_update");
  EXPECT_EQ(events(1), std::vector<std::string>{R"({"action":"shown","to_version":"0.11.0"})"});
  u.core->update_state->predownloaded.set(updates::testing::held_installer("0.11.0", "x"));

  const json skipped = ok("skip_version", {{"version", " 0.10.9 "}});
  EXPECT_EQ(skipped["skipped"], "0.10.9");
  EXPECT_TRUE(updates::testing::held(*u.core->update_state).has_value());  // another version: kept
  events(2);  // each event goes out on a thread of its own: the next skip waits for this one
  EXPECT_EQ(ok("skip_version", {{"version", "	0.11.0 "}})["skipped"], "0.11.0");
  EXPECT_FALSE(updates::testing::held(*u.core->update_state).has_value());
  EXPECT_EQ(prefs_file_snapshot(u.core->prefs_store).skipped_version, "0.11.0");
  const auto reported = events(3);
  EXPECT_EQ(std::vector<std::string>(reported.begin() + 1, reported.end()),
            (std::vector<std::string>{R"({"action":"skipped","to_version":"0.10.9"})",
                                      R"({"action":"skipped","to_version":"0.11.0"})"}));
  EXPECT_THAT(u.tray->take_calls(), Contains("remove update"));

  // Blanks only: the skip is cleared, nothing reported, the slot left alone, the offer back.
  u.core->update_state->predownloaded.set(updates::testing::held_installer("0.11.0", "x"));
  EXPECT_TRUE(ok("skip_version", {{"version", "  "}})["skipped"].is_null());
  EXPECT_EQ(prefs_file_snapshot(u.core->prefs_store).skipped_version, std::nullopt);
  EXPECT_EQ(events(3).size(), 3u);
  EXPECT_TRUE(updates::testing::held(*u.core->update_state).has_value());
  EXPECT_THAT(u.tray->take_calls(), Contains("insert update 7"));
  const auto lines = update_lines();
  EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
            (std::vector<std::string>{"update: пропустить  0.10.9 ", "update: пропустить \t0.11.0 ",
                                      "update: пропустить   "}));
  EXPECT_EQ(error("skip_version"), "invalid args `version` for command `skip_version`: missing required key `version`");

  // A page cannot make the settings file large: a long text is refused and nothing is stored.
  EXPECT_EQ(error("skip_version", {{"version", std::string(1200 * 1000, '9')}}), "version: не длиннее 64 байт");
  EXPECT_EQ(prefs_file_snapshot(u.core->prefs_store).skipped_version, std::nullopt);
  EXPECT_EQ(ok("skip_version", {{"version", std::string(64, '1')}})["skipped"], std::string(64, '1'));
}

TEST_F(UpdateCommands, InstallUpdateWithoutAReleaseChecksThenAnswersTheLatestVersionText) {
  updater.checks = {std::optional<updates::Release>()};
  EXPECT_EQ(error("install_update"), "Установлена последняя версия");
  // The two events go out on threads of their own, so the back end may get them in either order.
  EXPECT_THAT(events(2), ::testing::UnorderedElementsAre(R"({"action":"accepted"})",
                                                         R"({"action":"failed","error_code":"E_UPDATE_FAILED"})"));
  EXPECT_EQ(update_lines(), std::vector<std::string>{"update: версия последняя"});
  EXPECT_FALSE(ok("update_progress")["installing"].get<bool>());
}

TEST_F(Commands, ResourcesAnswersMeasuredFiguresAndAsksForARefresh) {
  // No monitor yet: the start values, never null.
  EXPECT_EQ(ok("resources")["ollama"], json({{"cpu", 0.0}, {"memMb", 0}, {"running", false}}));

  // With one that never measured (no refresh ran since the start): the first answer waits for the
  // first figures instead of answering the start values, and the refresh shows its line in the tray.
  backend::test_support::FakeMachine machine;
  shell::testing::ShellSandbox m(default_prefs(), &app, nullptr, nullptr, machine.monitor());
  m.core->backend->timings.resources_resample_gap = std::chrono::milliseconds(10);
  auto& tray = m.with_tray();
  core = m.core;
  const json first = ok("resources");
  EXPECT_EQ(first["pelikord"]["memMb"], 400) << first.dump();  // the back end and the model server it started
  EXPECT_EQ(first["ollama"]["running"], true) << first.dump();
  std::vector<std::string> lines;
  EXPECT_TRUE(shell::testing::wait_until([&] {
    for (auto& c : tray.take_calls())
      if (c.starts_with("text resources ")) lines.push_back(c);
    return !lines.empty();
  }));
  // The refresh the command asked for may show its line again: each is the measured line.
  EXPECT_THAT(lines, Each(HasSubstr("процессор")));
  EXPECT_TRUE(shell::testing::wait_until([] { return !backend::resources_refresh_running(); }));

  // Later answers carry the figures as they stand.
  EXPECT_EQ(ok("resources")["pelikord"]["memMb"], 400);
  // The tasks and the refresh let go of this Core: its application must not end on its own pool.
  core = s.core;
  EXPECT_TRUE(shell::testing::wait_until([&] { return m.core.use_count() == 1; }));
}

TEST_F(Commands, NotificationTestRecordsTheConsentEachTimeAndShowsTheTestNotice) {
  for (int i = 0; i < 2; ++i) {
    fs::remove(s.data_dir / "app-prefs.json");
    EXPECT_TRUE(ok("show_notification_test").is_null());
    EXPECT_THAT(prefs_file(), HasSubstr("\"notifyConsent\": true"));  // stored again though already given
  }
  ASSERT_TRUE(shell::testing::wait_until([&] { return s.notifier->shown().size() == 2; }));
  EXPECT_EQ(s.notifier->shown()[0].title, translate("Уведомления работают"));

  // A storing failure is the answer, and nothing is shown.
  s.notifier->take_shown();
  fs::remove(s.data_dir / "app-prefs.json");
  fs::create_directory(s.data_dir / "app-prefs.json");
  EXPECT_FALSE(error("show_notification_test").empty());
  // A call that stores shows its notice; the failed one, asked first, showed none.
  fs::remove(s.data_dir / "app-prefs.json");
  ok("show_notification_test");
  ASSERT_TRUE(shell::testing::wait_until([&] { return !s.notifier->shown().empty(); }));
  EXPECT_EQ(s.notifier->shown().size(), 1u);
}

TEST_F(Commands, AutostartInAnIsolatedRunIsOnlyStoredAndLogged) {
  // An isolated run's Core on the same back end, so its lines go to the same log.
  shell::testing::ShellSandbox isolated_run(default_prefs(), &app, s.core->backend, nullptr, nullptr, /*isolated=*/true);
  core = isolated_run.core;
  const json reply = ok("set_pref", {{"key", "autostart"}, {"value", true}});
  EXPECT_EQ(reply["autostart"], true);
  EXPECT_FALSE(fs::exists(xdg.path() / "config" / "autostart"));
  EXPECT_EQ(pref_lines(), (std::vector<std::string>{"autostart=true (проверочный запуск: вход в систему не трогаю)",
                                                    "pref autostart=true"}));
}

TEST_F(Commands, AutostartWritesAndRemovesTheEntryAndTheLiveStateIsShown) {
  const fs::path entry = xdg.path() / "config" / "autostart" / autostart_entry().desktop_id;
  EXPECT_EQ(ok("set_pref", {{"key", "autostart"}, {"value", true}})["autostart"], true);
  ASSERT_TRUE(fs::exists(entry));
  EXPECT_THAT(pk::testing::read_text(entry), HasSubstr("--hidden"));

  // The entry removed behind the shell's back: the pages see the live state, the file keeps true.
  fs::remove(entry);
  EXPECT_EQ(ok("app_info")["prefs"]["autostart"], false);
  EXPECT_TRUE(prefs_snapshot(s.core->prefs_store).autostart);
  ASSERT_TRUE(set_run_at_login(true).has_value());
  EXPECT_EQ(ok("set_pref", {{"key", "autostart"}, {"value", false}})["autostart"], false);
  EXPECT_FALSE(fs::exists(entry));

  // The entry cannot be written (a file where its folder goes): logged, translated, nothing stored.
  fs::remove_all(xdg.path() / "config" / "autostart");
  pk::testing::write_text(xdg.path() / "config" / "autostart", "not a folder");
  const std::string before = prefs_file();
  set_language("en");
  EXPECT_EQ(error("set_pref", {{"key", "autostart"}, {"value", true}}), "Could not change starting at sign-in");
  EXPECT_EQ(prefs_file(), before);
  EXPECT_FALSE(prefs_snapshot(s.core->prefs_store).autostart);
  const auto lines = pref_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines.back(), ::testing::StartsWith("autostart: "));
}

}  // namespace
}  // namespace pk::app
