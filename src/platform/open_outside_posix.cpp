#include "platform/open_outside.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/file_manager.h"
#include "platform/job.h"
#include "platform/job_internal.h"
#include "platform/error_text.h"
#include "platform/system_thread.h"

extern char** environ;

namespace pk::platform {

namespace {

bool is_existing_folder(const std::string& target) {
  struct stat st {};
  return !target.empty() && target.front() == '/' && ::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Starts "xdg-open" with the target; its pid, or the error of starting it. With job_mutex held: the
// call returns once the launcher runs its program, so no look at the shell's children sees it
// before it carries the outside entry.
std::expected<pid_t, std::string> start_launcher(const std::string& target) {
  posix_spawnattr_t attr;
  if (posix_spawnattr_init(&attr) != 0) return std::unexpected("xdg-open: cannot prepare the process");
  // The shell ignores SIGPIPE and may block signals on some threads; the program gets neither.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // A process group of its own: what it leaves behind (a browser it started, say) comes to the
  // shell as an orphan, since the shell is a subreaper, and is found by that group.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  char program[] = "xdg-open";
  std::string argument = target;
  char* argv[] = {program, argument.data(), nullptr};
  // The shell's environment and the outside entry, which tells what it leaves from the job's.
  std::string outside = std::string(kOutsideVariable) + "=" + job_value();
  std::vector<char*> envp;
  const std::string_view name = kOutsideVariable;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry = *e;
    if (!(entry.starts_with(name) && entry.size() > name.size() && entry[name.size()] == '=')) envp.push_back(*e);
  }
  envp.push_back(outside.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, program, nullptr, &attr, argv, envp.data());
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(std::string("xdg-open: ") + error_text(rc));
  return pid;
}

// Reaps what is left of the launcher's group (the launcher itself when it has not been waited
// for, then every orphan of the group as each ends) until no child of this process is left in the
// group. Only that group is waited for, so no exit status another part of the program (the
// toolkit's own children) waits for is taken. Helpers that left the group (a launcher that calls
// setsid, a double fork) come to the shell too; once the group is done they are reaped as they end.
void reap_group_in_background(pid_t group) {
  start_thread("open-reaper", [group] {
    for (;;) {
      const pid_t r = ::waitpid(-group, nullptr, 0);
      if (r < 0 && errno != EINTR) break;  // ECHILD: none left
    }
    keep_reaping_adopted();
  }).detach();
}

// The launcher's reason for an exit status other than success, in the words of its manual.
std::string launcher_failure(int status) {
  if (WIFSIGNALED(status)) return "xdg-open: ended by signal " + std::to_string(WTERMSIG(status));
  const int code = WEXITSTATUS(status);
  const char* reason = "it failed";
  switch (code) {
    case 1: reason = "the command line was refused"; break;
    case 2: reason = "the file does not exist"; break;
    case 3: reason = "no program is set to open it"; break;
    case 4: reason = "the program that opens it failed"; break;
    default: break;
  }
  return "xdg-open: " + std::string(reason) + " (exit code " + std::to_string(code) + ")";
}

std::expected<void, std::string> refuse_nul(const std::string& target) {
  // An argument cannot carry a NUL: the program would be handed a shorter text than the one asked for.
  if (target.find('\0') != std::string::npos) return std::unexpected("xdg-open: the target holds a NUL character");
  return {};
}

}  // namespace

std::expected<void, std::string> open_outside(const std::string& target) {
  if (auto ok = refuse_nul(target); !ok) return ok;
  if (is_existing_folder(target) && show_folder_in_file_manager(target)) return {};
  std::expected<pid_t, std::string> pid;
  {
    std::lock_guard lock(job::job_mutex());
    pid = start_launcher(target);
  }
  if (!pid) return std::unexpected(pid.error());
  reap_group_in_background(*pid);
  return {};
}

std::expected<void, std::string> open_outside_checked(const std::string& target, std::chrono::milliseconds wait) {
  if (auto ok = refuse_nul(target); !ok) return ok;
  if (is_existing_folder(target) && show_folder_in_file_manager(target)) return {};
  // The launcher's status is this call's answer: the reaper of adopted children must not take it,
  // so it is held from the moment the launcher exists.
  std::expected<pid_t, std::string> pid;
  {
    std::lock_guard lock(job::job_mutex());
    pid = start_launcher(target);
    if (pid) job::hold_status_locked(*pid);
  }
  if (!pid) return std::unexpected(pid.error());
  const auto until = std::chrono::steady_clock::now() + wait;
  int status = 0;
  pid_t ended = 0;
  for (;;) {
    ended = ::waitpid(*pid, &status, WNOHANG);
    if (ended != 0 && !(ended < 0 && errno == EINTR)) break;
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  {
    std::lock_guard lock(job::job_mutex());
    job::disown_locked(*pid);
  }
  reap_group_in_background(*pid);
  if (ended != *pid) return {};  // still running: it has taken the target
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return std::unexpected(launcher_failure(status));
}

}  // namespace pk::platform
