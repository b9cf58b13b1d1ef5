// The preamble of the end-to-end tests: the shell binary staged beside the fake back end, a data
// folder with its log folder, the environment of an isolated run on a data folder or of a normal
// run in a home of its own, the start, and the end with exit code 0. Test code only.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/testing/test_paths.h"
#include "shell_run.h"

namespace pk::e2e {

// The variables a run changes: a value of nothing removes the variable.
using Env = std::map<std::string, std::optional<std::string>>;

// The environment of an isolated run on the data folder (PELIKORD_DESKTOP_DATA_DIR), with `extra`
// over it.
inline Env isolated_env(const fs::path& data_dir, const Env& extra = {}) {
  Env env{{"PELIKORD_DESKTOP_DATA_DIR", data_dir.string()}};
  for (const auto& [name, value] : extra) env[name] = value;
  return env;
}

// Writes the self-test script to <data>/selftest.js; the value of PELIKORD_DESKTOP_SELFTEST_JS that
// names it.
inline std::string write_selftest(const fs::path& data_dir, const std::string& script) {
  const fs::path file = data_dir / "selftest.js";
  fixtures::write_file(file, script);
  return file.string();
}

// Makes <folder>/run, readable by its owner only, as a session's runtime folder is; its path.
inline fs::path make_runtime_dir(const fs::path& folder) {
  const fs::path run = folder / "run";
  fs::create_directories(run);
  fs::permissions(run, fs::perms::owner_all);
  return run;
}

// A home folder of its own with its runtime folder, for the runs that must not touch the user's.
struct OwnHome {
  OwnHome() { make_runtime_dir(dir.path()); }
  const fs::path& path() const { return dir.path(); }
  fs::path runtime_dir() const { return dir.path() / "run"; }

  // The environment of a normal run (the data folder next to the program) in this home: the
  // user's folders follow from HOME alone, the runtime folder is the home's; `extra` over it.
  Env normal_run_env(const Env& extra = {}) const {
    Env env{{"PELIKORD_DESKTOP_DATA_DIR", std::nullopt}, {"HOME", path().string()},
            {"XDG_DATA_HOME", std::nullopt},            {"XDG_CONFIG_HOME", std::nullopt},
            {"XDG_CACHE_HOME", std::nullopt},           {"XDG_RUNTIME_DIR", runtime_dir().string()}};
    for (const auto& [name, value] : extra) env[name] = value;
    return env;
  }

  pk::testing::TempDir dir{"pk-e2e-home"};
};

// A data folder with its log folder, as a run finds it; removed with everything in it at the end.
struct DataFolder {
  DataFolder() { fixtures::prepare_data_dir(path()); }
  const fs::path& path() const { return dir.path(); }

  pk::testing::TempDir dir{"pk-e2e-data"};
};

// The shell staged in a folder of its own beside the fake back end, and one data folder.
struct StagedShell {
  // Stages the binary (the test build by default). A failure is fatal to the test: called from
  // SetUp, the test's body does not run.
  void stage(const fs::path& binary = pk::testing::e2e_shell_binary()) {
    auto staged = fixtures::stage_fake_backend(stage_dir.path(), binary);
    ASSERT_TRUE(staged.has_value()) << staged.error();
    exe = staged->root / "pelikord";
    app_dir = staged->app_dir;
  }

  const fs::path& data() const { return data_dir.path(); }

  // Starts the shell in an isolated run on the data folder.
  std::unique_ptr<ShellRun> start(const std::vector<std::string>& args = {}, const Env& extra = {}) const {
    return std::make_unique<ShellRun>(exe, args, isolated_env(data(), extra));
  }

  pk::testing::TempDir stage_dir{"pk-e2e-stage"};
  DataFolder data_dir;
  fs::path exe;      // R/pelikord
  fs::path app_dir;  // R/app
};

inline bool exited_with(const std::optional<int>& status, int code) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

// SIGTERM, and the run is expected to end with exit code 0 within the time.
inline void expect_clean_exit(ShellRun& shell, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto status = shell.terminate(timeout);
  EXPECT_TRUE(exited_with(status, 0)) << "exit status " << status.value_or(-1);
}

// Whether the fake back end has answered a GET of the target, at least `times` times, within the
// limit.
inline bool served(const fs::path& data_dir, const std::string& target,
                   std::chrono::milliseconds limit = std::chrono::seconds(30), std::size_t times = 1) {
  return fixtures::wait_until(
      [&] {
        std::size_t n = 0;
        for (const auto& e : fixtures::journal_events(data_dir, "http"))
          if (e.value("method", "") == "GET" && e.value("target", "") == target) ++n;
        return n >= times;
      },
      limit);
}

// The pids of every back-end process the fake journalled.
inline std::vector<int> started_pids(const fs::path& data_dir) {
  std::vector<int> out;
  for (const auto& e : fixtures::journal_events(data_dir, "start")) out.push_back(e.value("pid", 0));
  return out;
}

// Whether the process runs (a zombie does not).
inline bool alive(int pid) {
  if (pid <= 1) return false;
  const std::string stat = fixtures::read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return !stat.empty() && close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

}  // namespace pk::e2e
