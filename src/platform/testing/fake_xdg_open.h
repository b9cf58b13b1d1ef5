// For tests: a fake "xdg-open" put first on PATH, so that nothing a test opens reaches a real
// browser. Every start of it is recorded with its arguments; the test reads them back.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/temp_dir.h"

namespace pk::platform {

// With leave_child, each start also leaves a background child that ends a moment later, as a
// launcher that starts a browser and ends does; with detach_child that child leaves the group and
// session (setsid) and forks once more, as a launcher that daemonizes does. Each start ends with
// exit_code (3: the launcher's "no method available"), and with hold it first waits until
// release().
struct FakeXdgOpenOptions {
  bool leave_child = false;
  bool detach_child = false;
  int exit_code = 0;
  bool hold = false;
};

class FakeXdgOpen {
 public:
  explicit FakeXdgOpen(FakeXdgOpenOptions options = {}) {
    const bool leave_child = options.leave_child, detach_child = options.detach_child, hold = options.hold;
    const int exit_code = options.exit_code;
    std::filesystem::create_directory(dir_ / "calls");
    const std::filesystem::path script = dir_ / "xdg-open";
    // One file per start: the argument count on the first line, then each argument ended by a NUL.
    std::ofstream(script) << "#!/bin/sh\n"
                          << "out='" << (dir_ / "calls").string() << "'/$$\n"
                          << "{ printf '%s\\n' \"$#\"; for a in \"$@\"; do printf '%s\\0' \"$a\"; done; } > \"$out.tmp\"\n"
                          << (leave_child && !detach_child ? "sleep 0.3 </dev/null >/dev/null 2>&1 &\n" : "")
                          << (leave_child && detach_child
                                  ? "setsid sh -c 'sleep 0.3 & sleep 0.2' </dev/null >/dev/null 2>&1 &\n"
                                  : "")
                          << "mv \"$out.tmp\" \"$out\"\n"
                          << (hold ? "while [ -e '" + (dir_ / "held").string() + "' ]; do sleep 0.02; done\n" : "")
                          << (exit_code != 0 ? "echo \"xdg-open: no method available\" >&2\n" : "")
                          << "exit " << exit_code << "\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    if (hold) std::ofstream(dir_ / "held") << "x";
    const char* path = std::getenv("PATH");
    old_path_ = path != nullptr ? path : "";
    ::setenv("PATH", (dir_.string() + ":" + old_path_).c_str(), 1);
  }
  ~FakeXdgOpen() { ::setenv("PATH", old_path_.c_str(), 1); }
  FakeXdgOpen(const FakeXdgOpen&) = delete;
  FakeXdgOpen& operator=(const FakeXdgOpen&) = delete;

  // The argument lists of the starts recorded so far (in no particular order).
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& entry : std::filesystem::directory_iterator(dir_ / "calls")) {
      if (entry.path().extension() == ".tmp") continue;
      std::ifstream in(entry.path(), std::ios::binary);
      std::string count;
      std::getline(in, count);
      std::vector<std::string> args;
      std::string arg;
      while (std::getline(in, arg, '\0')) args.push_back(arg);
      if (std::to_string(args.size()) != count) args.insert(args.begin(), "<count " + count + " differs>");
      out.push_back(std::move(args));
    }
    return out;
  }

  // Waits until at least n starts have been recorded; false after the time-out.
  bool wait_for_calls(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (calls().size() < n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // Lets held starts end (so does the end of the fake, which removes its folder).
  void release() const { std::filesystem::remove(dir_ / "held"); }

  const std::filesystem::path& dir() const { return dir_; }

 private:
  pk::testing::TempDir tmp_{"pk-fake-xdg-open"};
  const std::filesystem::path dir_ = tmp_.path();
  std::string old_path_;
};

}  // namespace pk::platform
