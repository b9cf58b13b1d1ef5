// The page commands through the real binary: a self-test script calls them from the back end's
// page (directly, or through the demo back end's settings controls) and posts every answer to the
// fake back end, whose journal the test reads.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "core/url.h"
#include "platform/testing/fake_xdg_open.h"
#include "staged_shell.h"

namespace pk::e2e {
namespace {

using namespace std::chrono_literals;
using fixtures::TempDir;
using nlohmann::json;

// Calls each command in turn and posts {name, ok, value} to /selftest, then "done".
const std::string kScript = std::string("(async () => {\n") + kSelftestHelpers + R"JS(
  await call('info', 'app_info', {});
  await call('info2', 'app_info', {});
  await call('pref', 'set_pref', { key: 'notify.followUpDays', value: '+14' });
  await call('refused', 'set_pref', { key: 'notify.followUpDays', value: 4294967303 });
  await call('external', 'open_external', { url: 'https://example.com/a b' });
  await call('external_tab', 'open_external', { url: 'https://exa\tmple.com/' });
  await call('folder', 'open_folder', { path: FOLDER });
  await call('folder_relative', 'open_folder', { path: 'log' });
  await call('data', 'open_data_dir', {});
  await call('ics', 'open_ics', { name: 'Meeting.ics', content: 'BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n' });
  await call('check', 'check_update', {});
  await call('res', 'resources', {});
  await call('made_up', 'made_up_name', {});
  await call('case', 'App_info', {});
  await fetch('/selftest?name=done');
})();
)JS";

// Builds the settings page's controls on the first page, works them as a user would and posts
// what the page then says.
const std::string kSettingsScript = std::string("(async () => {\n") + kSelftestHelpers + R"JS(
  await new Promise((done) => {
    const s = document.createElement('script');
    s.src = '/app/settings.js';
    s.onload = done;
    s.onerror = done;
    document.head.append(s);
  });
  const root = document.createElement('div');
  document.body.append(root);
  await window.pkDemoSettings(root);
  await post('controls', true, [...root.querySelectorAll('[data-key]')].map((c) => c.dataset.key + ' ' + c.type));
  const said = () => root.querySelector('#result').textContent;
  const shows = async (prefix) => {
    for (let i = 0; i < 600 && !said().startsWith(prefix); ++i) await new Promise((r) => setTimeout(r, 50));
    return said();
  };
  const change = async (key, apply) => {
    const control = root.querySelector('[data-key="' + key + '"]');
    apply(control);
    control.dispatchEvent(new Event('change'));
    await post(key, true, await shows(key + ' '));
  };
  await change('theme', (c) => { c.value = 'dark'; });
  await change('lang', (c) => { c.value = 'en'; });
  await change('notify.newItems', (c) => { c.checked = true; });
  await change('notify.followUpDays', (c) => { c.value = '7'; });
  await change('quiet.from', (c) => { c.value = '22:30'; });
  await change('quiet.to', (c) => { c.value = 'noon'; });
  await post('autostart_note', true, root.querySelector('[data-note]').dataset.note + ': ' +
    root.querySelector('[data-note]').textContent);
  // Every button; each shows its answer or its refusal (the test cancels the two dialogs).
  for (const command of ['show_notification_test', 'pick_file', 'pick_folder', 'open_data_dir', 'open_ics',
                         'check_update']) {
    root.querySelector('[data-command="' + command + '"]').click();
    await post(command, true, await shows(command));
  }
  // The update page that the offer's «подробнее» and the tray's update item open.
  const page = await (await fetch('/app/update')).text();
  await post('update_page', true, page.includes('<h1>Обновление Pelikord</h1>') && page.includes('pkDemoUpdate'));
  const update = document.createElement('div');
  document.body.append(update);
  await window.pkDemoUpdate(update);
  await post('update_status', true, JSON.parse(update.querySelector('#update-status').textContent));
  await post('update_buttons', true, [...update.querySelectorAll('[data-command]')].map((b) => b.dataset.command));
  await fetch('/selftest?name=done');
})();
)JS";

// Cancels, as a user would with Escape, every dialog the shell shows (a visible window of its own
// other than the main window) until it is destroyed. The key goes to the focused window as a real
// key press would: the toolkit takes no synthetic one.
class DialogCanceller {
 public:
  explicit DialogCanceller(pid_t pid)
      : thread_([this, pid] {
          const std::string pid_text = std::to_string(pid);
          while (!stop_.load()) {
            (void)std::system(("for w in $(xdotool search --onlyvisible --pid " + pid_text +
                               " 2>/dev/null); do [ \"$(xdotool getwindowname $w)\" = Pelikord ] || "
                               "timeout 5 xdotool windowfocus --sync $w key Escape; done")
                                  .c_str());
            std::this_thread::sleep_for(300ms);
          }
        }) {}
  ~DialogCanceller() {
    stop_.store(true);
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class CommandsE2e : public ::testing::Test {
 protected:
  void SetUp() override { staged_.stage(); }

  const fs::path& data() const { return staged_.data(); }

  // An isolated run whose page runs the script, with a runtime and a configuration folder of its own.
  std::unique_ptr<ShellRun> start(const std::string& script) {
    return staged_.start({}, {{"PELIKORD_DESKTOP_SELFTEST_JS", write_selftest(data(), script)},
                              {"XDG_RUNTIME_DIR", home_.runtime_dir().string()},
                              {"XDG_CONFIG_HOME", (home_.path() / "config").string()}});
  }

  // The answers the page posted, by name, once "done" came.
  std::map<std::string, std::pair<bool, std::string>> answers() {
    std::map<std::string, std::pair<bool, std::string>> out;
    const bool done = fixtures::wait_until(
        [&] {
          out.clear();
          bool finished = false;
          for (const auto& e : fixtures::journal_events(data(), "http")) {
            const std::string target = e.value("target", "");
            if (!target.starts_with("/selftest?")) continue;
            std::map<std::string, std::string> fields;
            for (auto& [k, v] : form_urldecode(target.substr(10))) fields[k] = v;
            if (fields["name"] == "done") finished = true;
            else out[fields["name"]] = {fields["ok"] == "1", fields["value"]};
          }
          return finished;
        },
        90s);
    EXPECT_TRUE(done) << "the self-test script did not finish";
    return out;
  }

  StagedShell staged_;
  OwnHome home_;
};

TEST_F(CommandsE2e, ThePageCallsTheCommandsAndGetsTheirAnswers) {
  platform::FakeXdgOpen xdg_open;  // first on PATH, which the shell inherits
  const fs::path folder = data() / "log";
  std::string text = kScript;
  text.replace(text.find("FOLDER"), 6, json(folder.string()).dump());
  fixtures::write_file(data() / "app-prefs.json", R"({"skippedVersion": "0.11.0"})");
  const auto shell = start(text);
  auto a = answers();

  // app_info: the six members in order, and the same build text at each call.
  ASSERT_TRUE(a["info"].first) << a["info"].second;
  const auto info = nlohmann::ordered_json::parse(a["info"].second);
  std::vector<std::string> keys;
  for (const auto& [k, v] : info.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "build", "dataDir", "prefs", "update", "notifyConsent"}));
  EXPECT_TRUE(std::regex_match(info["build"].get<std::string>(), std::regex("\\d{4}-\\d{2}-\\d{2} · [0-9a-f]{7}")))
      << info["build"];
  EXPECT_EQ(nlohmann::ordered_json::parse(a["info2"].second)["build"], info["build"]);
  EXPECT_EQ(info["dataDir"], data().string());
  EXPECT_EQ(info["prefs"].size(), 22u);
  // The update record starts with the skipped version of the preferences.
  EXPECT_EQ(info["update"].dump(),
            R"({"checkedAt":null,"available":null,"skipped":"0.11.0","installing":false,"download":null})");
  EXPECT_EQ(info["notifyConsent"], false);

  // set_pref: stored and logged; the refused value leaves the file as it was.
  ASSERT_TRUE(a["pref"].first) << a["pref"].second;
  EXPECT_EQ(json::parse(a["pref"].second)["notify.followUpDays"], 14);
  EXPECT_EQ(a["refused"], std::make_pair(false, json("notify.followUpDays: нужно 3, 5, 7 или 14").dump()));
  const std::string prefs = fixtures::read_file(data() / "app-prefs.json");
  EXPECT_NE(prefs.find("\"notify.followUpDays\": 14,"), std::string::npos) << prefs;
  EXPECT_TRUE(wait_for_log(data(), "pref notify.followUpDays=\"+14\"", 1s));
  int pref_lines = 0;
  for (const auto& t : log_texts(data())) pref_lines += t.starts_with("pref ");
  EXPECT_EQ(pref_lines, 1);

  // Each launching command started xdg-open once with its one argument; the refused ones none.
  for (const char* name : {"external", "folder", "data", "ics"}) EXPECT_EQ(a[name], std::make_pair(true, std::string("null"))) << name;
  EXPECT_EQ(a["external_tab"].first, false);
  EXPECT_EQ(a["folder_relative"].first, false);
  ASSERT_TRUE(xdg_open.wait_for_calls(4));
  auto calls = xdg_open.calls();
  std::sort(calls.begin(), calls.end());
  const fs::path ics = home_.path() / "run" / "pelikord-ics" / "Meeting.ics";
  std::vector<std::vector<std::string>> expected = {
      {"https://example.com/a%20b"}, {folder.string()}, {data().string()}, {ics.string()}};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(calls, expected);
  EXPECT_EQ(fixtures::read_file(ics), "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n");

  // The resources figures, in the pages' form.
  ASSERT_TRUE(a["res"].first) << a["res"].second;
  const auto res = nlohmann::ordered_json::parse(a["res"].second);
  std::vector<std::string> res_keys;
  for (const auto& [k, v] : res.items()) res_keys.push_back(k);
  EXPECT_EQ(res_keys, (std::vector<std::string>{"pelikord", "ollama", "battery", "memory"}));
  EXPECT_TRUE(res["memory"]["pressure"].is_string());
  // Measured before the first answer: the program's tree (the back end, the web view) uses memory,
  // and the machine's memory was read.
  EXPECT_GT(res["pelikord"]["memMb"].get<std::uint64_t>(), 0u) << res.dump();
  EXPECT_GT(res["memory"]["totalMb"].get<std::uint64_t>(), 0u) << res.dump();

  // Names the table does not serve.
  // No update server is mapped for this run: the check is refused and answered with the fixed text.
  EXPECT_EQ(a["check"],
            std::make_pair(false, json("Не получилось проверить обновления. Проверьте подключение к интернету.").dump()));
  EXPECT_EQ(a["made_up"], std::make_pair(false, json("Command made_up_name not found").dump()));
  EXPECT_EQ(a["case"], std::make_pair(false, json("Command App_info not found").dump()));
  shell->terminate();
}

TEST_F(CommandsE2e, TheDemoSettingsPageChangesEverySettingAndCallsTheCommands) {
  platform::FakeXdgOpen xdg_open;
  const auto shell = start(kSettingsScript);
  std::optional<DialogCanceller> canceller(shell->pid());
  auto a = answers();
  canceller.reset();

  // One control per setting, of the setting's kind.
  const json controls = json::parse(a["controls"].second);
  ASSERT_EQ(controls.size(), 22u) << controls;
  std::map<std::string, std::string> kind;
  for (const auto& c : controls) {
    const std::string text = c.get<std::string>();
    kind[text.substr(0, text.find(' '))] = text.substr(text.find(' ') + 1);
  }
  EXPECT_EQ(kind["lang"], "select-one");
  EXPECT_EQ(kind["theme"], "select-one");
  EXPECT_EQ(kind["notify.followUpDays"], "select-one");
  EXPECT_EQ(kind["quiet.from"], "time");
  EXPECT_EQ(kind["autostart"], "checkbox");
  EXPECT_EQ(kind["notify.vip"], "checkbox");

  EXPECT_EQ(json::parse(a["theme"].second), "theme = \"dark\"");
  EXPECT_EQ(json::parse(a["lang"].second), "lang = \"en\"");
  EXPECT_EQ(json::parse(a["notify.newItems"].second), "notify.newItems = true");
  EXPECT_EQ(json::parse(a["notify.followUpDays"].second), "notify.followUpDays = 7");
  EXPECT_EQ(json::parse(a["quiet.from"].second), "quiet.from = \"22:30\"");
  // A refused value shows what was refused (the time input's empty value for "noon") and the
  // shell's reason.
  EXPECT_TRUE(json::parse(a["quiet.to"].second).get<std::string>().starts_with("quiet.to = \"\" — отказ: quiet.to: "))
      << a["quiet.to"].second;
  // The switch an isolated run keeps but does not apply says so.
  EXPECT_EQ(json::parse(a["autostart_note"].second),
            "autostart: в изолированном запуске (scripts/run) не действует: запуск при входе в систему не "
            "записывается");
  // On a fresh machine every button but the update check answers without a refusal.
  EXPECT_EQ(json::parse(a["show_notification_test"].second), "show_notification_test: null");
  EXPECT_EQ(json::parse(a["pick_file"].second), "pick_file: null");  // cancelled
  EXPECT_EQ(json::parse(a["pick_folder"].second), "pick_folder: null");
  EXPECT_EQ(json::parse(a["open_data_dir"].second), "open_data_dir: null");
  EXPECT_EQ(json::parse(a["open_ics"].second), "open_ics: null");
  // A refusal names the command and what it was given.
  EXPECT_TRUE(json::parse(a["check_update"].second).get<std::string>().starts_with("check_update {} — отказ: "))
      << a["check_update"].second;
  ASSERT_TRUE(xdg_open.wait_for_calls(2));
  auto calls = xdg_open.calls();
  std::sort(calls.begin(), calls.end());
  const fs::path ics = home_.path() / "run" / "pelikord-ics" / "pelikord-demo-meeting.ics";
  EXPECT_EQ(calls, (std::vector<std::vector<std::string>>{{data().string()}, {ics.string()}}));
  EXPECT_NE(fixtures::read_file(ics).find("SUMMARY:Демо-встреча\r\n"), std::string::npos);

  // The update page shows the shell's update record and offers to check, install and skip.
  EXPECT_EQ(a["update_page"].second, "true");
  EXPECT_TRUE(json::parse(a["update_status"].second).contains("checkedAt")) << a["update_status"].second;
  EXPECT_EQ(json::parse(a["update_buttons"].second), json({"check_update", "install_update", "skip_version"}));

  // Kept in the preferences file; the switch turned on recorded the consent.
  const json prefs = json::parse(fixtures::read_file(data() / "app-prefs.json"));
  EXPECT_EQ(prefs["theme"], "dark");
  EXPECT_EQ(prefs["lang"], "en");
  EXPECT_EQ(prefs["notify.newItems"], true);
  EXPECT_EQ(prefs["notify.followUpDays"], 7);
  EXPECT_EQ(prefs["quiet.from"], "22:30");
  EXPECT_EQ(prefs["notifyConsent"], true);
  const auto status = shell->terminate(30s);
  EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

}  // namespace
}  // namespace pk::e2e
