// End-to-end tests: the real shell binary, staged next to the fake back end, started as a child
// of the test (which runs under its own Xvfb and private D-Bus).
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake_backend.h"
#include "platform/testing/spawn.h"

namespace pk::e2e {

namespace fs = std::filesystem;

// One shell process. The destructor kills it when the test did not end it.
class ShellRun {
 public:
  // Starts `exe` with the arguments (after the program path) and the extra environment; a value
  // of nothing removes the variable. Standard error goes to `stderr_file` when one is named.
  ShellRun(const fs::path& exe, const std::vector<std::string>& args,
           const std::map<std::string, std::optional<std::string>>& env,
           const std::optional<fs::path>& stderr_file = std::nullopt) {
    std::vector<std::string> argv{exe.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = pk::testing::spawn_program(
        {.argv = argv, .env = pk::testing::environment_with(env), .err = {.file = stderr_file.value_or("")}});
    // A program that cannot be started reads as one that ended at once with 127, as a shell has it.
    if (pid_ < 0) status_ = W_EXITCODE(127, 0);
  }
  ~ShellRun() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }
  ShellRun(const ShellRun&) = delete;
  ShellRun& operator=(const ShellRun&) = delete;

  pid_t pid() const { return pid_; }

  // The exit status once the process has ended within the time, else nothing.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
      int st = 0;
      const pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = st;
        break;
      }
      if (std::chrono::steady_clock::now() > until) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return *status_;
  }

  // SIGTERM, then the exit status (nothing when it did not end within the time).
  std::optional<int> terminate(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    if (pid_ > 0 && !status_) ::kill(pid_, SIGTERM);
    return wait_exit(timeout);
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The lines of desktop.log without their time stamps.
inline std::vector<std::string> log_texts(const fs::path& data_dir) {
  std::vector<std::string> out;
  const std::string all = fixtures::read_file(data_dir / "log" / "desktop.log");
  std::size_t start = 0;
  while (start < all.size()) {
    auto end = all.find('\n', start);
    if (end == std::string::npos) end = all.size();
    const std::string line = all.substr(start, end - start);
    const auto sp = line.find(' ');
    out.push_back(sp == std::string::npos ? line : line.substr(sp + 1));
    start = end + 1;
  }
  return out;
}

// The n-th log text (from 1) that begins with the prefix, waiting for it up to the time-out.
inline std::optional<std::string> wait_for_log(const fs::path& data_dir, const std::string& prefix,
                                               std::chrono::milliseconds timeout = std::chrono::seconds(30),
                                               int nth = 1) {
  std::optional<std::string> found;
  fixtures::wait_until(
      [&] {
        int seen = 0;
        for (const auto& t : log_texts(data_dir))
          if (t.rfind(prefix, 0) == 0 && ++seen == nth) {
            found = t;
            return true;
          }
        return false;
      },
      timeout);
  return found;
}

// Whether a log text equal to the text comes within the time.
inline bool logged(const fs::path& data_dir, const std::string& text,
                   std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  return fixtures::wait_until(
      [&] {
        const auto l = log_texts(data_dir);
        return std::find(l.begin(), l.end(), text) != l.end();
      },
      timeout);
}

// How many log texts begin with the prefix.
inline std::size_t log_count(const fs::path& data_dir, const std::string& prefix) {
  std::size_t n = 0;
  for (const auto& t : log_texts(data_dir)) n += t.starts_with(prefix) ? 1 : 0;
  return n;
}

// The start of a self-test script's body: `post` sends {name, ok, value} to the fake back end as a
// GET of /selftest, `call` invokes a command and posts its answer or its error under the name.
inline constexpr const char* kSelftestHelpers = R"JS(
  const post = (name, ok, value) =>
    fetch('/selftest?' + new URLSearchParams({ name, ok: ok ? '1' : '0', value: JSON.stringify(value) }));
  const call = async (name, command, args) => {
    try { await post(name, true, await window.pelikord.invoke(command, args)); }
    catch (e) { await post(name, false, String(e)); }
  };
)JS";

}  // namespace pk::e2e
