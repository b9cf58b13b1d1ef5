// Starting programs from tests without the program's own process layer (outside its job, with
// a file or pipe as a standard stream). Test code only.
//
// A test process has other threads (the code under test's, the sanitizer's). A child made with
// fork() gets a copy of every lock as it stood, held ones included, so a child that allocates
// memory before its exec can wait forever on the allocator's lock. posix_spawn() prepares
// everything here, in the parent, and the child does nothing but the listed system calls and the
// exec.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace pk::testing {

// A standard stream of the program: a descriptor of this process given to it, or a file opened
// for it (standard input for reading; the others for writing, created and emptied). Neither:
// this process's own.
struct SpawnStream {
  int fd = -1;
  std::filesystem::path file;
};

struct SpawnSpec {
  std::vector<std::string> argv;  // argv[0] is the program
  bool search_path = false;       // argv[0] without a slash is looked up in PATH
  // NAME=value entries; this process's environment when absent.
  std::optional<std::vector<std::string>> env;
  std::optional<std::filesystem::path> cwd;
  bool own_group = false;  // leads a process group of its own
  SpawnStream in, out, err;
};

// This process's environment with the changes made: a value sets, nothing removes.
inline std::vector<std::string> environment_with(const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (!changes.contains(entry.substr(0, entry.find('=')))) out.push_back(entry);
  }
  for (const auto& [name, value] : changes)
    if (value) out.push_back(name + "=" + *value);
  return out;
}

// Starts the program; its id, or -1 with errno set (a program that cannot be run included).
inline pid_t spawn_program(const SpawnSpec& spec) {
  std::vector<char*> argv;
  for (const auto& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (spec.env) {
    for (const auto& e : *spec.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  const std::string cwd = spec.cwd ? spec.cwd->string() : std::string();
  const std::string files[3] = {spec.in.file.string(), spec.out.file.string(), spec.err.file.string()};

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  const SpawnStream* streams[3] = {&spec.in, &spec.out, &spec.err};
  for (int i = 0; i < 3; ++i) {
    if (streams[i]->fd >= 0)
      posix_spawn_file_actions_adddup2(&actions, streams[i]->fd, i);
    else if (!files[i].empty())
      posix_spawn_file_actions_addopen(&actions, i, files[i].c_str(), i == 0 ? O_RDONLY : O_WRONLY | O_CREAT | O_TRUNC,
                                       0600);
  }
  if (spec.cwd) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  if (spec.own_group) {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
  }
  pid_t pid = -1;
  char** env = spec.env ? envp.data() : environ;
  const int error = spec.search_path ? ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), env)
                                     : ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), env);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (error != 0) {
    errno = error;
    return -1;
  }
  return pid;
}

// Waits for the child; its exit code, or -1 when a signal ended it.
inline int wait_for_program(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs the program to its end with its standard output read: the exit code (-1 when it could not
// start or a signal ended it) and everything it wrote there.
inline std::pair<int, std::string> run_program_output(SpawnSpec spec) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {-1, ""};
  spec.out = SpawnStream{.fd = out[1]};
  const pid_t pid = spawn_program(spec);
  ::close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; pid > 0 && (n = ::read(out[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  if (pid <= 0) return {-1, ""};
  return {wait_for_program(pid), text};
}

}  // namespace pk::testing
