// End-to-end tests: the real shell binary, staged next to the fake back end, started as a child
// of the test (which runs under its own Xvfb and private D-Bus).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake_backend.h"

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
    pid_ = ::fork();
    if (pid_ == 0) {
      if (stderr_file) {
        const int fd = ::open(stderr_file->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) ::dup2(fd, 2);
      }
      for (const auto& [k, v] : env) {
        if (v) ::setenv(k.c_str(), v->c_str(), 1);
        else ::unsetenv(k.c_str());
      }
      std::vector<std::string> all{exe.string()};
      all.insert(all.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (auto& a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(exe.c_str(), argv.data());
      ::_exit(127);
    }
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
    ::kill(pid_, SIGTERM);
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
