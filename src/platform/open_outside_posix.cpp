#include "platform/open_outside.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

#include "platform/file_manager.h"
#include "platform/job.h"
#include "platform/error_text.h"
#include "platform/thread.h"

extern char** environ;

namespace pk::platform {

namespace {

bool is_existing_folder(const std::string& target) {
  struct stat st {};
  return !target.empty() && target.front() == '/' && ::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::expected<void, std::string> open_outside(const std::string& target) {
  // An argument cannot carry a NUL: the program would be handed a shorter text than the one asked for.
  if (target.find('\0') != std::string::npos) return std::unexpected("xdg-open: the target holds a NUL character");
  if (is_existing_folder(target) && show_folder_in_file_manager(target)) return {};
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
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, program, nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(std::string("xdg-open: ") + error_text(rc));
  // Reaps the program and then every orphan of its group as each ends, until no child of this
  // process is left in the group. Only that group is waited for, so no exit status another part
  // of the program (the toolkit's own children) waits for is taken.
  // Helpers that left the group (a launcher that calls setsid, a double fork) come to the shell
  // too; once the group is done they are reaped as they end.
  std::thread([pid] {
    use_signal_stack_on_this_thread();
    for (;;) {
      const pid_t r = ::waitpid(-pid, nullptr, 0);
      if (r < 0 && errno != EINTR) break;  // ECHILD: none left
    }
    keep_reaping_adopted();
  }).detach();
  return {};
}

}  // namespace pk::platform
