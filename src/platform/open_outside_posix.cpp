#include "platform/open_outside.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

#include "platform/file_manager.h"
#include "platform/error_text.h"

extern char** environ;

namespace pk::platform {

namespace {

bool is_existing_folder(const std::string& target) {
  struct stat st {};
  return !target.empty() && target.front() == '/' && ::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::optional<std::string> open_outside(const std::string& target) {
  // An argument cannot carry a NUL: the program would be handed a shorter text than the one asked for.
  if (target.find('\0') != std::string::npos) return "xdg-open: the target holds a NUL character";
  if (is_existing_folder(target) && show_folder_in_file_manager(target)) return std::nullopt;
  posix_spawnattr_t attr;
  if (posix_spawnattr_init(&attr) != 0) return "xdg-open: cannot prepare the process";
  // The shell ignores SIGPIPE and may block signals on some threads; the program gets neither.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  char program[] = "xdg-open";
  std::string argument = target;
  char* argv[] = {program, argument.data(), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, program, nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::string("xdg-open: ") + error_text(rc);
  std::thread([pid] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return std::nullopt;
}

}  // namespace pk::platform
