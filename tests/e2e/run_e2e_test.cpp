// The whole run through the real binary: the end on SIGTERM leaves no child, a restart that a page
// asks for comes back on its route, a second launch hands its link to the running copy.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>

#include "staged_shell.h"

namespace pk::e2e {
namespace {

using namespace std::chrono_literals;
using fixtures::journal_events;
using fixtures::read_file;
using fixtures::write_file;

class RunE2e : public ::testing::Test {
 protected:
  void SetUp() override { staged_.stage(); }

  // An isolated, hidden run whose pages run the self-test script.
  std::unique_ptr<ShellRun> run_with_script(const DataFolder& data, const std::string& script) {
    return std::make_unique<ShellRun>(
        staged_.exe, std::vector<std::string>{"--hidden"},
        isolated_env(data.path(), {{"PELIKORD_DESKTOP_SELFTEST_JS", write_selftest(data.path(), script)}}));
  }

  StagedShell staged_;
};

TEST_F(RunE2e, SigtermQuitsCleanlyWithNoChildLeft) {
  DataFolder data;
  ShellRun shell(staged_.exe, {}, isolated_env(data.path()));
  ASSERT_TRUE(wait_for_log(data.path(), "ready", 60s));
  ASSERT_TRUE(served(data.path(), "/"));
  // The self-test run lists both menus and the tray picture once the back end is up.
  ASSERT_TRUE(wait_for_log(data.path(), "tray icon: ", 20s));
  const auto texts = log_texts(data.path());
  auto has = [&](const std::string& line) { return std::find(texts.begin(), texts.end(), line) != texts.end(); };
  EXPECT_TRUE(has("menu app: [Файл]"));
  EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [](const std::string& t) {
    return t.rfind("menu app:   ", 0) == 0 && t.ends_with(")");
  }));
  EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [](const std::string& t) { return t.rfind("menu tray: ", 0) == 0; }));
  const auto icon = wait_for_log(data.path(), "tray icon: ", 1s);
  EXPECT_TRUE(std::regex_match(*icon, std::regex("^tray icon: [0-9a-f]{16}$"))) << *icon;
  const auto pids = started_pids(data.path());
  ASSERT_FALSE(pids.empty());
  // SIGTERM is an exit request without a code: the quit sequence runs and ends with code 0.
  expect_clean_exit(shell, 30s);
  for (int pid : pids) EXPECT_FALSE(alive(pid)) << "back-end process " << pid << " outlived the shell";
  EXPECT_TRUE(wait_for_log(data.path(), "quit: окно спрятано, останавливаю процессы", 1s));
  EXPECT_TRUE(wait_for_log(data.path(), "stopped", 1s));
}

TEST_F(RunE2e, DetachedGrandchildrenEndWithTheRun) {
  // serve and worker each start a grandchild that leaves group and session; at an orderly quit
  // the worker ends first and its grandchild comes to the shell as an orphan.
  for (const int signal : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(signal == SIGTERM ? "quit" : "SIGKILL");
    DataFolder data;
    fixtures::write_scenario(data.path(), {{"serve", {{"spawnDetachedChild", true}}},
                                           {"worker", {{"spawnDetachedChild", true}}}});
    ShellRun shell(staged_.exe, {"--hidden"}, isolated_env(data.path()));
    ASSERT_TRUE(wait_for_log(data.path(), "ready", 60s));
    std::vector<int> grandchildren;
    ASSERT_TRUE(fixtures::wait_until(
        [&] {
          grandchildren.clear();
          for (const auto& e : journal_events(data.path(), "child")) grandchildren.push_back(e.value("pid", 0));
          return grandchildren.size() == 2;
        },
        30s));
    const auto starts = journal_events(data.path(), "start");
    ASSERT_FALSE(starts.empty());
    const std::string entry = "PK_SHELL_JOB=" + starts.front().value("job", std::string("?"));
    auto carries_job = [&](const fs::path& proc) {
      const std::string env = read_file(proc / "environ");
      return env.find(entry + '\0') != std::string::npos && alive(std::stoi(proc.filename().string()));
    };
    auto run_left = [&] {
      std::vector<int> left;
      for (int pid : grandchildren)
        if (alive(pid)) left.push_back(pid);
      for (const auto& proc : fs::directory_iterator("/proc"))
        if (std::isdigit(static_cast<unsigned char>(proc.path().filename().string()[0])) && carries_job(proc.path()))
          left.push_back(std::stoi(proc.path().filename().string()));
      return left;
    };
    ASSERT_FALSE(run_left().empty());  // the check sees them while they run

    if (signal == SIGTERM) {
      expect_clean_exit(shell, 30s);
    } else {
      ::kill(shell.pid(), SIGKILL);
      ASSERT_TRUE(shell.wait_exit(10s));
    }
    EXPECT_TRUE(fixtures::wait_until([&] { return run_left().empty(); }, 10s));
    for (int pid : run_left()) {
      ADD_FAILURE() << "process " << pid << " of the run is left";
      ::kill(pid, SIGKILL);
    }
  }
}

// The "0::" line of a /proc/<pid>/cgroup text: the process's cgroup v2 group.
std::string cgroup_v2_line(const std::string& text) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("0::", 0) == 0) return line;
  return "";
}

TEST_F(RunE2e, GrandchildrenThatClearTheirEnvironmentEndWithTheRun) {
  // serve and worker each leave a grandchild in a session of its own with an empty environment:
  // no group, session or marker ties it to the run, only its descent.
  for (const int signal : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(signal == SIGTERM ? "quit" : "SIGKILL");
    DataFolder data;
    fixtures::write_scenario(data.path(), {{"serve", {{"spawnBareChild", true}}}, {"worker", {{"spawnBareChild", true}}}});
    ShellRun shell(staged_.exe, {"--hidden"}, isolated_env(data.path()));
    ASSERT_TRUE(wait_for_log(data.path(), "ready", 60s));
    std::vector<int> bare;
    ASSERT_TRUE(fixtures::wait_until(
        [&] {
          bare.clear();
          for (const auto& e : journal_events(data.path(), "bareChild"))
            if (e.value("env", -1) == 0) bare.push_back(e.value("pid", 0));
          return bare.size() == 2;
        },
        30s));
    for (int pid : bare) ASSERT_TRUE(alive(pid)) << pid;
    const auto starts = journal_events(data.path(), "start");
    ASSERT_FALSE(starts.empty());
    const std::string child_group = cgroup_v2_line(starts.front().value("cgroup", std::string()));
    // Without a cgroup of the run's own they are the orphans the shell adopted: a quit ends them all;
    // after a SIGKILL the guardian ends those the shell had seen before it was killed, a look this
    // test cannot wait for from outside (the job's unit test does, with a job forced without a cgroup).
    if (signal == SIGKILL && (child_group.empty() || child_group == cgroup_v2_line(read_file("/proc/self/cgroup")))) {
      for (int pid : bare) ::kill(pid, SIGKILL);
      GTEST_SKIP() << "the machine gives the run no cgroup of its own (the back end runs in " << child_group
                   << ", as this test does)";
    }
    if (signal == SIGTERM) {
      expect_clean_exit(shell, 30s);
    } else {
      ::kill(shell.pid(), SIGKILL);
      ASSERT_TRUE(shell.wait_exit(10s));
    }
    EXPECT_TRUE(fixtures::wait_until([&] { return std::none_of(bare.begin(), bare.end(), alive); }, 10s));
    for (int pid : bare) {
      if (!alive(pid)) continue;
      ADD_FAILURE() << "process " << pid << " of the run is left";
      ::kill(pid, SIGKILL);
    }
  }
}

TEST_F(RunE2e, DataFilesThatCannotBeReadLeaveTheStartGoingAndSigtermWorking) {
  // Each kind stands at once at every data file the start reads; each counts as unreadable.
  const std::vector<std::pair<const char*, std::function<void(const fs::path&)>>> kinds = {
      {"named pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
      {"folder", [](const fs::path& p) { fs::create_directories(p); }},
      {"over the limit", [](const fs::path& p) { write_file(p, "{\"x\":\"" + std::string(4 << 20, 'x') + "\"}"); }},
  };
  for (const auto& [kind, make] : kinds) {
    SCOPED_TRACE(kind);
    DataFolder data;
    fs::create_directories(data.path() / "ollama");
    for (const char* name : {"app-prefs.json", "app-prefs.restored.json", "open-after-restart.txt", "ollama/current.json"})
      make(data.path() / name);
    ShellRun shell(staged_.exe, {"--hidden"}, isolated_env(data.path()));
    ASSERT_TRUE(wait_for_log(data.path(), "start ", 30s));
    ASSERT_TRUE(wait_for_log(data.path(), "ready", 60s));
    expect_clean_exit(shell, 30s);
  }
}

TEST_F(RunE2e, ARestartAskedForByThePageComesBackOnItsRoute) {
  DataFolder data;
  const auto shell = run_with_script(data,
                                     "if (location.pathname !== '/app/settings') "
                                     "window.pelikord.invoke('restart_app', { path: '/app/settings' });");
  ASSERT_TRUE(wait_for_log(data.path(), "restart: по просьбе страницы, затем /app/settings", 60s));
  // The same program starts again, shows its window (the page to reopen counts over --hidden) and
  // opens the route once the back end is up.
  const auto second = wait_for_log(data.path(), "start ", 60s, 2);
  ASSERT_TRUE(second);
  EXPECT_NE(second->find("hidden=false"), std::string::npos) << *second;
  ASSERT_TRUE(wait_for_log(data.path(), "ready", 60s, 2));
  EXPECT_TRUE(served(data.path(), "/app/settings"));
  EXPECT_FALSE(fs::exists(data.path() / "open-after-restart.txt"));
  expect_clean_exit(*shell, 30s);
}

TEST_F(RunE2e, TwoRestartsAtOnceRestartOnce) {
  DataFolder data;
  const auto shell = run_with_script(data,
                                     "if (location.pathname !== '/app/settings') {"
                                     " window.pelikord.invoke('restart_app', { path: '/app/settings' });"
                                     " window.pelikord.invoke('restart_app', { path: '/app/inbox' }); }");
  ASSERT_TRUE(wait_for_log(data.path(), "restart: выход уже начат, просьба ничего не меняет", 60s));
  // The program comes back once, on the first restart's route, and stays.
  ASSERT_TRUE(wait_for_log(data.path(), "ready", 60s, 2));
  EXPECT_TRUE(served(data.path(), "/app/settings"));
  EXPECT_FALSE(shell->wait_exit(0s)) << "the restarted program ended";
  EXPECT_EQ(journal_events(data.path(), "start", "serve").size(), 2u);
  expect_clean_exit(*shell, 30s);
}

TEST_F(RunE2e, ASecondLaunchHandsItsLinkToTheRunningCopy) {
  OwnHome home;
  const Env env = home.normal_run_env({{"PELIKORD_DESKTOP_SELFTEST_JS", std::nullopt}});
  const fs::path data = staged_.exe.parent_path() / "data";
  ShellRun first(staged_.exe, {}, env);
  ASSERT_TRUE(wait_for_log(data, "ready", 60s));
  ShellRun second(staged_.exe, {"--hidden", "pelikord://open/deadlines"}, env);
  const auto status = second.wait_exit(20s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_TRUE(served(data, "/?view=facts"));
  EXPECT_EQ(journal_events(data, "start", "serve").size(), 1u) << "the second launch started a back end";
  expect_clean_exit(first, 30s);
}

// The entries a normal run writes work with every launcher: xdg-open without a detected desktop
// (which takes quotes in Exec literally) and gio hand the link to the running copy, and both
// entries pass the desktop-entry validator.
TEST_F(RunE2e, LaunchersHandTheLinkOverThroughTheWrittenEntries) {
  OwnHome home;
  const Env env = home.normal_run_env({{"PELIKORD_DESKTOP_SELFTEST_JS", std::nullopt},
                                       {"XDG_CURRENT_DESKTOP", std::nullopt},
                                       {"DESKTOP_SESSION", std::nullopt},
                                       {"XDG_DATA_DIRS", (home.path() / ".local/share").string() + ":/usr/share"}});
  // The data folder next to the program, with run at login switched on.
  const fs::path data = staged_.exe.parent_path() / "data";
  write_file(data / ".pelikord", "Pelikord: data of the app installed next to this folder\n");
  write_file(data / "app-prefs.json", R"({"autostart": true})");
  ShellRun first(staged_.exe, {}, env);
  ASSERT_TRUE(wait_for_log(data, "ready", 60s));

  const fs::path scheme_entry = home.path() / ".local/share/applications/app.pelikord.desktop-url-handler.desktop";
  const fs::path autostart_entry = home.path() / ".config/autostart/app.pelikord.desktop.desktop";
  for (const auto& entry : {scheme_entry, autostart_entry}) {
    ASSERT_TRUE(fs::exists(entry)) << entry;
    ShellRun validate("/usr/bin/desktop-file-validate", {entry.string()}, {});
    const auto status = validate.wait_exit(30s);
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << entry << "\n" << read_file(entry);
  }

  const struct {
    fs::path launcher;
    std::vector<std::string> args;
    std::string target;
  } launchers[] = {
      {"/usr/bin/xdg-open", {"pelikord://open/deadlines"}, "/?view=facts"},
      {"/usr/bin/gio", {"open", "pelikord://open/waiting"}, "/?view=awaiting_me"},
  };
  for (const auto& l : launchers) {
    SCOPED_TRACE(l.launcher.string());
    ShellRun launcher(l.launcher, l.args, env);
    const auto status = launcher.wait_exit(30s);
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << status.value_or(-1);
    EXPECT_TRUE(served(data, l.target));
  }
  EXPECT_EQ(journal_events(data, "start", "serve").size(), 1u) << "a launcher started a second back end";
  expect_clean_exit(first, 30s);
}

}  // namespace
}  // namespace pk::e2e
