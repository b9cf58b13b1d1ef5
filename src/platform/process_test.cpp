#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "platform/environment.h"
#include "platform/job.h"
#include "platform/job_cgroup.h"
#include "platform/job_internal.h"
#include "platform/proc_tree.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/wait.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace pk::platform {
namespace {

// ---- The test binary doubles as the child program: PK_PROCESS_TEST_MODE picks a mode, which runs
// from a static initialiser (before main, so before any thread) and never returns.

// What a started child sees, one fact per line.
std::string describe_text(int argc, char** argv) {
  std::string out;
  for (int i = 0; i < argc; ++i) out += "arg=" + std::string(argv[i]) + "\n";
  out += "cwd=" + fs::current_path().string() + "\n";
  std::error_code ec;
  out += "stdin=" + fs::read_symlink("/proc/self/fd/0", ec).string() + "\n";
  std::string fds;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(d);
    while (const dirent* e = ::readdir(d)) {
      const int fd = std::atoi(e->d_name);
      if (e->d_name[0] != '.' && fd > 2 && fd != own) fds += std::to_string(fd) + ",";
    }
    ::closedir(d);
  }
  out += "fds=" + fds + "\n";
  out += "pgid_is_pid=" + std::to_string(::getpgrp() == ::getpid()) + "\n";
  struct sigaction sa {};
  ::sigaction(SIGPIPE, nullptr, &sa);
  out += "sigpipe_default=" + std::to_string(sa.sa_handler == SIG_DFL) + "\n";
  for (const auto& [k, v] : environment_snapshot()) out += "env=" + k + "=" + v + "\n";
  return out;
}

// "describe": prints what it sees.
[[noreturn]] void describe_self(int argc, char** argv) {
  const std::string out = describe_text(argc, argv);
  (void)!::write(1, out.data(), out.size());
  _exit(0);
}

// "describe-detached": writes what it sees, and what only a detached start changes, into the
// file named by its first argument (through a sibling, so a reader never sees a part).
[[noreturn]] void describe_detached(int argc, char** argv) {
  std::string out = describe_text(argc, argv);
  for (int fd : {1, 2})
    out += "fd" + std::to_string(fd) + "=" + fs::read_symlink("/proc/self/fd/" + std::to_string(fd)).string() + "\n";
  out += "pid=" + std::to_string(::getpid()) + "\n";
  out += "sid_is_pid=" + std::to_string(::getsid(0) == ::getpid()) + "\n";
  int deathsig = -1;
  ::prctl(PR_GET_PDEATHSIG, &deathsig);
  out += "pdeathsig=" + std::to_string(deathsig) + "\n";
  sigset_t blocked;
  ::sigprocmask(SIG_SETMASK, nullptr, &blocked);
  int count = 0;
  for (int sig = 1; sig < NSIG; ++sig) count += sigismember(&blocked, sig) == 1;
  out += "blocked=" + std::to_string(count) + "\n";
  if (argc < 2) _exit(2);
  const std::string target = argv[1];
  std::ofstream(target + ".tmp") << out << std::flush;
  fs::rename(target + ".tmp", target);
  _exit(0);
}

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

std::string read_line(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

ChildCommand sh_command(const std::string& script) {
  ChildCommand c;
  c.program = "/bin/sh";
  c.args = {"-c", script};
  c.env = {{"PATH", "/usr/bin:/bin"}};
  return c;
}

// "job-probe" and "job-probe-unguarded": a stand-in shell that starts children inside its job
// (two with a grandchild in their group, one with a grandchild in a session of its own), prints
// every pid, one a line, then "ready", and waits to be killed. The unguarded form skips the guardian.
// The job starts as the program's does: the children are started while the guardian's start is
// still being finished.
[[noreturn]] void job_probe(bool guarded) {
  if (guarded) start_process_job();
  std::string out;
  std::vector<SpawnedChild> children;
  for (const char* grandchild : {"sleep 600", "sleep 600", "setsid sleep 600"}) {
    auto c = sh_command(std::string(grandchild) + " & echo $!; exec sleep 600");
    c.pipe_stdout();
    auto s = spawn_in_job(std::move(c));
    if (!s) _exit(4);
    out += std::to_string(s->process.pid()) + "\n" + read_line(s->stdout_pipe.get()) + "\n";
    children.push_back(std::move(*s));
  }
  if (guarded && !init_process_job()) _exit(3);  // the guardian did start
  out += "ready\n";
  (void)!::write(1, out.data(), out.size());
  for (;;) ::pause();
}

// "job-probe-bare <stop|kill> [no-cgroup]": a stand-in shell whose child starts, through a double
// fork, a grandchild that runs in a session of its own with an empty environment, and ends, so
// the grandchild comes to this process as an orphan that nothing ties to the job but where it went.
// A program it starts outside the job leaves an orphan of its own the same way (its environment
// kept). With "no-cgroup" the job has no cgroup of its own, as where the machine gives none. Prints
// "cgroup=<0|1>" (whether the job has a cgroup of its own), the grandchild's pid, the outside
// orphan's pid and "ready" once both run detached and, without a cgroup, the guardian knows the
// grandchild; with "stop", once it gets SIGUSR1, it then ends the job's strays and prints "stopped".
// Waits to be killed.
[[noreturn]] void job_probe_bare(const std::string& how, bool forgo_cgroup) {
  sigset_t go;
  sigemptyset(&go);
  sigaddset(&go, SIGUSR1);
  ::sigprocmask(SIG_BLOCK, &go, nullptr);  // before any thread, so every thread has it blocked
  if (forgo_cgroup) job::forgo_cgroup();
  if (!init_process_job()) _exit(3);
  const auto self = static_cast<std::uint32_t>(::getpid());
  // Waits until the process runs sleep as an orphan of this process.
  const auto adopted = [&](std::uint32_t pid) {
    for (int i = 0; i < 3000; ++i) {
      const auto e = read_proc_entry(pid);
      if (e && e->comm == "sleep" && e->ppid == self) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  auto c = sh_command("setsid sh -c 'env -i /bin/sleep 600 & echo $!'");
  c.pipe_stdout();
  auto s = spawn_in_job(std::move(c));
  if (!s) _exit(4);
  const std::string line = read_line(s->stdout_pipe.get());
  const auto grandchild = static_cast<std::uint32_t>(std::stoul(line));
  if (!s->process.wait()) _exit(5);
  const fs::path outside_file = fs::temp_directory_path() / ("pk-outside-" + std::to_string(self));
  const auto outside = spawn_detached(
      {.program = "/bin/sh", .args = {"-c", "setsid sh -c '/bin/sleep 600 & echo $! > " + outside_file.string() + "'"}});
  if (!outside) _exit(6);
  std::string outside_pid;
  for (int i = 0; i < 3000 && outside_pid.empty(); ++i) {
    std::ifstream(outside_file) >> outside_pid;
    if (outside_pid.empty()) std::this_thread::sleep_for(10ms);
  }
  fs::remove(outside_file);
  if (outside_pid.empty() || !adopted(grandchild) || !adopted(static_cast<std::uint32_t>(std::stoul(outside_pid))))
    _exit(7);
  const bool cgroup = job_cgroup_path().has_value();
  // Without a cgroup, the guardian must have been told of the orphan before this shell is killed.
  for (int i = 0; i < 3000 && !cgroup; ++i) {
    const auto tracked = job::tracked_processes();
    if (std::find(tracked.begin(), tracked.end(), grandchild) != tracked.end()) break;
    std::this_thread::sleep_for(10ms);
  }
  std::string out = "cgroup=" + std::to_string(cgroup) + "\n" + line + "\n" + outside_pid + "\nready\n";
  (void)!::write(1, out.data(), out.size());
  if (how == "stop") {
    int sig = 0;
    ::sigwait(&go, &sig);
    end_job_strays();
    (void)!::write(1, "stopped\n", 8);
  }
  for (;;) ::pause();
}

// "job-clear <folder>": a start in a cgroup of its own: joins the group <folder>, makes the job's
// group there (clearing what earlier shells left beside it), removes it again and ends; exit code
// 0 when the group was made.
[[noreturn]] void job_clear(const std::string& folder) {
  if (!(std::ofstream(folder + "/cgroup.procs") << "0" << std::flush)) _exit(3);
  const auto made = job::make_job_cgroup("cafe");
  if (!made) _exit(4);
  ::close(made->procs_fd);
  job::remove_cgroup(made->path, made->dir_fd, 10s);
  _exit(0);
}

const bool child_mode = [] {
  const char* mode = std::getenv("PK_PROCESS_TEST_MODE");
  if (mode == nullptr) return false;
  std::vector<std::string> args;
  {
    std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
    for (std::string a; std::getline(cmdline, a, '\0');) args.push_back(a);
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  if (std::strcmp(mode, "describe") == 0) describe_self(static_cast<int>(argv.size()), argv.data());
  if (std::strcmp(mode, "describe-detached") == 0) describe_detached(static_cast<int>(argv.size()), argv.data());
  if (std::strcmp(mode, "job-probe") == 0) job_probe(true);
  if (std::strcmp(mode, "job-probe-unguarded") == 0) job_probe(false);
  if (std::strcmp(mode, "job-clear") == 0) job_clear(args.size() > 1 ? args[1] : "");
  if (std::strcmp(mode, "job-probe-bare") == 0)
    job_probe_bare(args.size() > 1 ? args[1] : "", args.size() > 2 && args[2] == "no-cgroup");
  _exit(2);
}();

fs::path self_exe() { return *executable_path(); }

using pk::testing::wait_until;

std::vector<std::string> lines_with(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (l.rfind(prefix, 0) == 0) out.push_back(l.substr(prefix.size()));
  return out;
}

struct ProcessTempDir : pk::testing::TempDir {
  ProcessTempDir() : pk::testing::TempDir("pk-process") {}
};

TEST(SpawnInJob, ChildSeesExactlyItsArgumentsFolderEnvironmentAndNoOtherDescriptor) {
  ProcessTempDir dir;
  // A descriptor of the shell without close-on-exec must not reach the child either.
  const int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  ChildCommand c;
  c.program = self_exe();
  c.args = {"serve", "", "two words", R"({"a":"b c"})", "--kinds=vip,deadline"};
  c.cwd = dir.path();
  c.env = {{"PK_PROCESS_TEST_MODE", "describe"}, {"EMPTY", ""}, {"PELIKORD_PORT", "4123"}};
  c.pipe_stdout();
  auto s = spawn_in_job(std::move(c));
  ::close(leaky);
  ASSERT_TRUE(s) << s.error();
  const std::string out = read_all(s->stdout_pipe.get());
  const auto st = s->process.wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 0);

  EXPECT_THAT(lines_with(out, "arg="), ::testing::ElementsAre(self_exe().string(), "serve", "", "two words",
                                                            R"({"a":"b c"})", "--kinds=vip,deadline"));
  EXPECT_THAT(lines_with(out, "cwd="), ::testing::ElementsAre(dir.path().string()));
  EXPECT_THAT(lines_with(out, "stdin="), ::testing::ElementsAre("/dev/null"));
  EXPECT_THAT(lines_with(out, "fds="), ::testing::ElementsAre(""));
  EXPECT_THAT(lines_with(out, "pgid_is_pid="), ::testing::ElementsAre("1"));
  EXPECT_THAT(lines_with(out, "sigpipe_default="), ::testing::ElementsAre("1"));
  EXPECT_THAT(lines_with(out, "env="),
              ::testing::ElementsAre("EMPTY=", "PELIKORD_PORT=4123", "PK_PROCESS_TEST_MODE=describe",
                                     std::string(kJobVariable) + "=" + job_value()));
}

TEST(SpawnInJob, StandardErrorGoesWhereItIsSent) {
  ProcessTempDir dir;
  const fs::path log = dir.path() / "err.log";
  auto c = sh_command("echo out; echo err >&2");
  c.stdout_fd.reset(::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  c.stderr_fd.reset(::fcntl(c.stdout_fd.get(), F_DUPFD_CLOEXEC, 0));
  auto s = spawn_in_job(std::move(c));
  ASSERT_TRUE(s) << s.error();
  ASSERT_TRUE(s->process.wait());
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "out\nerr\n");
}

TEST(SpawnInJob, FailuresAreReportedBeforeItReturns) {
  ProcessTempDir dir;
  const fs::path not_exec = dir.path() / "plain.txt";
  std::ofstream(not_exec) << "text";
  struct Case {
    fs::path program;
    fs::path cwd;
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {dir.path() / "missing", {}, {}, "No such file or directory"},
      {not_exec, {}, {}, "Permission denied"},
      {"/bin/true", dir.path() / "no-such-folder", {}, "working folder " + (dir.path() / "no-such-folder").string()},
      {"/bin/true", {}, {std::string("a\0b", 3)}, "NUL"},
  };
  for (const auto& tc : cases) {
    ChildCommand c;
    c.program = tc.program;
    c.cwd = tc.cwd;
    c.args = tc.args;
    const auto s = spawn_in_job(std::move(c));
    ASSERT_FALSE(s) << tc.program;
    EXPECT_THAT(s.error(), ::testing::HasSubstr(tc.want));
  }
}

// Waits for a detached process to end and reaps it when it came to this process as an orphan.
void expect_detached_ends(std::uint32_t pid) {
  EXPECT_TRUE(wait_until(
      [&] {
        ::waitpid(static_cast<pid_t>(pid), nullptr, WNOHANG);
        return !read_proc_entry(pid).has_value();
      },
      30s))
      << pid;
}

TEST(SpawnDetached, StartsOutsideTheJobWithNothingOfTheShell) {
  ProcessTempDir dir;
  const fs::path out = dir.path() / "seen";
  const int leaky = ::open("/dev/null", O_RDONLY);  // no close-on-exec: must not reach it either
  ASSERT_GE(leaky, 0);
  ::setenv("PK_PROCESS_TEST_MODE", "describe-detached", 1);
  const auto pid = spawn_detached({.program = self_exe(), .args = {out.string(), "--passive"}, .cwd = dir.path()});
  ::unsetenv("PK_PROCESS_TEST_MODE");
  ::close(leaky);
  ASSERT_TRUE(pid) << pid.error();
  ASSERT_TRUE(wait_until([&] { return fs::exists(out); }, 30s));
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  const std::string seen = text.str();

  EXPECT_THAT(lines_with(seen, "arg="), ::testing::ElementsAre(self_exe().string(), out.string(), "--passive"));
  EXPECT_THAT(lines_with(seen, "cwd="), ::testing::ElementsAre(dir.path().string()));
  EXPECT_THAT(lines_with(seen, "stdin="), ::testing::ElementsAre("/dev/null"));
  EXPECT_THAT(lines_with(seen, "fd1="), ::testing::ElementsAre("/dev/null"));
  EXPECT_THAT(lines_with(seen, "fd2="), ::testing::ElementsAre("/dev/null"));
  EXPECT_THAT(lines_with(seen, "fds="), ::testing::ElementsAre(""));
  EXPECT_THAT(lines_with(seen, "pid="), ::testing::ElementsAre(std::to_string(*pid)));
  EXPECT_THAT(lines_with(seen, "sid_is_pid="), ::testing::ElementsAre("1"));
  EXPECT_THAT(lines_with(seen, "pgid_is_pid="), ::testing::ElementsAre("1"));
  EXPECT_THAT(lines_with(seen, "pdeathsig="), ::testing::ElementsAre("0"));
  EXPECT_THAT(lines_with(seen, "blocked="), ::testing::ElementsAre("0"));
  EXPECT_THAT(lines_with(seen, "sigpipe_default="), ::testing::ElementsAre("1"));
  // The shell's own environment, not one made for it.
  EXPECT_THAT(lines_with(seen, "env="), ::testing::Contains("PK_PROCESS_TEST_MODE=describe-detached"));
  EXPECT_THAT(lines_with(seen, "env="), ::testing::Contains("PATH=" + get_env("PATH").value_or("")));
  EXPECT_FALSE(job_groups().contains(*pid));
  expect_detached_ends(*pid);
}

TEST(SpawnDetached, FailuresAreReportedBeforeItReturns) {
  ProcessTempDir dir;
  const fs::path not_exec = dir.path() / "plain.txt";
  std::ofstream(not_exec) << "text";
  const fs::path no_format = dir.path() / "no-format";
  std::ofstream(no_format) << "neither an ELF file nor a script";
  fs::permissions(no_format, fs::perms::owner_all);
  const struct {
    DetachedCommand command;
    std::string want;
  } cases[] = {
      {{.program = dir.path() / "missing"}, "No such file or directory"},
      {{.program = not_exec}, "Permission denied"},
      {{.program = no_format}, "Exec format error"},
      {{.program = "/bin/true", .cwd = dir.path() / "no-such-folder"},
       "working folder " + (dir.path() / "no-such-folder").string()},
      {{.program = "true"}, "not absolute"},
      {{.program = "/bin/true", .args = {std::string("a\0b", 3)}}, "NUL"},
  };
  for (const auto& tc : cases) {
    const auto pid = spawn_detached(tc.command);
    ASSERT_FALSE(pid) << tc.command.program;
    EXPECT_THAT(pid.error(), ::testing::HasSubstr(tc.want)) << tc.command.program;
  }
}

TEST(SpawnDetached, WaitsBrieflyForAProgramFileStillOpenForWriting) {
  ProcessTempDir dir;
  const fs::path program = dir.path() / "program";
  const fs::path marker = dir.path() / "marker";
  const int writer = ::open(program.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0700);
  ASSERT_GE(writer, 0);
  const std::string script = "#!/bin/sh\necho started > '" + marker.string() + "'\n";
  ASSERT_EQ(::write(writer, script.data(), script.size()), static_cast<ssize_t>(script.size()));
  // The file is busy until the writer closes it, a little after the start began.
  std::thread closer([writer] {
    std::this_thread::sleep_for(300ms);
    ::close(writer);
  });
  const auto pid = spawn_detached({.program = program});
  closer.join();
  ASSERT_TRUE(pid) << pid.error();
  EXPECT_TRUE(wait_until([&] { return fs::exists(marker); }, 30s));
  expect_detached_ends(*pid);
}

TEST(ChildProcess, ExitCodeOrNoCodeAfterASignal) {
  auto exits = spawn_in_job(sh_command("exit 3"));
  ASSERT_TRUE(exits);
  const auto a = exits->process.wait();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->code, 3);

  auto runs = spawn_in_job(sh_command("exec sleep 600"));
  ASSERT_TRUE(runs);
  const auto still = runs->process.wait_for(20ms);
  ASSERT_TRUE(still);
  EXPECT_FALSE(still->has_value());
  EXPECT_TRUE(is_process_alive(runs->process.pid()));
  kill_process_tree(runs->process.pid());
  const auto b = runs->process.wait_for(10s);
  ASSERT_TRUE(b && b->has_value());
  EXPECT_FALSE((*b)->code.has_value());
  EXPECT_EQ((*b)->signal, SIGKILL);
}

TEST(IsProcessAlive, EndedButUnreapedCountsAsEnded) {
  auto s = spawn_in_job(sh_command("exit 0"));
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->process.wait());
  // The ChildProcess still holds the ended child: it is a zombie with its pid reserved.
  const auto entry = read_proc_entry(s->process.pid());
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->state, 'Z');
  EXPECT_FALSE(is_process_alive(s->process.pid()));
  EXPECT_FALSE(is_process_alive(0));
  EXPECT_TRUE(is_process_alive(static_cast<std::uint32_t>(::getpid())));
}

TEST(SpawnInJob, OneChildsPipeDoesNotLeakIntoAnother) {
  auto a_cmd = sh_command("exec sleep 600");
  a_cmd.pipe_stdout();
  auto a = spawn_in_job(std::move(a_cmd));
  ASSERT_TRUE(a);
  auto b = spawn_in_job(sh_command("exec sleep 600"));  // started while a's pipe is open
  ASSERT_TRUE(b);
  kill_process_tree(a->process.pid());
  // With a gone, nobody holds the write end: the reader sees end-of-file although b runs on.
  pollfd p{a->stdout_pipe.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10'000), 1);
  char c;
  EXPECT_EQ(::read(a->stdout_pipe.get(), &c, 1), 0);
  EXPECT_TRUE(is_process_alive(b->process.pid()));
  kill_process_tree(b->process.pid());
}

// A child that prints the pid of a grandchild it started.
struct ChildWithGrandchild {
  SpawnedChild child;
  std::uint32_t grandchild = 0;
};

ChildWithGrandchild start_with_grandchild(const std::string& script) {
  auto c = sh_command(script);
  c.pipe_stdout();
  auto s = spawn_in_job(std::move(c));
  EXPECT_TRUE(s) << s.error();
  const std::string line = read_line(s->stdout_pipe.get());
  return {std::move(*s), static_cast<std::uint32_t>(std::stoul(line))};
}

// The process ends and, having come to the shell as an orphan, is reaped by the job rather than
// left as a zombie.
void expect_ended_and_reaped(std::uint32_t pid) {
  EXPECT_TRUE(wait_until([&] { return !is_process_alive(pid); })) << pid;
  EXPECT_TRUE(wait_until([&] {
    reap_job_orphans();
    return !read_proc_entry(pid).has_value();
  })) << pid;
}

TEST(KillProcessTree, EndsChildAndGrandchildRootFirst) {
  auto t = start_with_grandchild("sleep 600 & echo $!; wait");
  const auto signalled = kill_process_tree(t.child.process.pid());
  EXPECT_THAT(signalled, ::testing::ElementsAre(t.child.process.pid(), t.grandchild));
  EXPECT_TRUE(t.child.process.wait_for(10s).value().has_value());
  EXPECT_TRUE(wait_until([&] { return !is_process_alive(t.grandchild); }));
}

TEST(KillProcessTree, ReachesTheGroupOfAChildThatHasAlreadyExited) {
  auto t = start_with_grandchild("sleep 600 & echo $!");
  ASSERT_TRUE(t.child.process.wait());  // the child ended; its grandchild came to us as an orphan
  ASSERT_TRUE(is_process_alive(t.grandchild));
  EXPECT_EQ(read_proc_entry(t.grandchild)->ppid, static_cast<std::uint32_t>(::getpid()));
  kill_process_tree(t.child.process.pid());
  expect_ended_and_reaped(t.grandchild);
}

TEST(KillProcessTree, EndsADetachedGrandchildThatLeftTheGroup) {
  auto t = start_with_grandchild("setsid sleep 600 & echo $!; wait");
  ASSERT_TRUE(wait_until([&] {
    const auto e = read_proc_entry(t.grandchild);
    return e && e->sid == t.grandchild && e->comm == "sleep";
  }));
  kill_process_tree(t.child.process.pid());
  expect_ended_and_reaped(t.grandchild);
}

TEST(KillProcessTree, LeavesEverythingOutsideTheJobAlone) {
  // A process of this test started without the job.
  const pid_t outsider = ::fork();
  if (outsider == 0) {
    ::setpgid(0, 0);
    for (;;) ::pause();
  }
  ASSERT_GT(outsider, 0);
  for (std::uint32_t pid : {0u, 1u, static_cast<std::uint32_t>(::getpid()), static_cast<std::uint32_t>(outsider)})
    EXPECT_THAT(kill_process_tree(pid), ::testing::IsEmpty()) << pid;
  EXPECT_TRUE(is_process_alive(static_cast<std::uint32_t>(outsider)));
  ::kill(outsider, SIGKILL);
  ::waitpid(outsider, nullptr, 0);
}

TEST(Job, GroupLeavesTheJobOnceItIsEmpty) {
  std::uint32_t pid = 0;
  {
    auto s = spawn_in_job(sh_command("exit 0"));
    ASSERT_TRUE(s);
    pid = s->process.pid();
    EXPECT_TRUE(job_groups().contains(pid));
    ASSERT_TRUE(s->process.wait());
  }  // reaped here
  EXPECT_FALSE(job_groups().contains(pid));
}

TEST(Job, AnOrphanOfTheJobIsReapedOnceItEndsAndItsGroupLeavesWithIt) {
  // The child leaves a grandchild in its group and ends; the grandchild comes to the shell.
  std::uint32_t group = 0;
  pid_t orphan = 0;
  {
    auto c = sh_command("sleep 0.3 & echo $!; exit 0");
    c.pipe_stdout();
    auto s = spawn_in_job(std::move(c));
    ASSERT_TRUE(s) << s.error();
    group = s->process.pid();
    orphan = static_cast<pid_t>(std::stoul(read_line(s->stdout_pipe.get())));
    ASSERT_TRUE(s->process.wait());
  }  // the child is reaped here; its group still has the orphan
  reap_job_orphans();
  EXPECT_TRUE(job_groups().contains(group));
  EXPECT_EQ(::kill(orphan, 0), 0) << "the living orphan was taken";
  // Once it has ended it waits for the shell to reap it, and then the group is empty.
  ASSERT_TRUE(wait_until([&] {
    const auto e = read_proc_entry(static_cast<std::uint32_t>(orphan));
    return e && e->ended();
  }));
  reap_job_orphans();
  EXPECT_NE(::kill(orphan, 0), 0) << "the ended orphan was not reaped";
  EXPECT_FALSE(job_groups().contains(group));
}

// Starts the probe shell, reads the pids of its children and grandchildren, kills it with SIGKILL
// and returns those pids.
std::vector<std::uint32_t> run_probe_and_kill_it(const char* mode) {
  ChildCommand c;
  c.program = self_exe();
  c.env = {{"PK_PROCESS_TEST_MODE", mode}, {"PATH", "/usr/bin:/bin"}};
  c.pipe_stdout();
  auto probe = spawn_in_job(std::move(c));
  EXPECT_TRUE(probe) << probe.error();
  std::vector<std::uint32_t> pids;
  for (std::string l; (l = read_line(probe->stdout_pipe.get())) != "ready";) {
    if (l.empty()) {
      ADD_FAILURE() << "probe ended early";
      break;
    }
    pids.push_back(static_cast<std::uint32_t>(std::stoul(l)));
  }
  EXPECT_EQ(pids.size(), 6u);
  for (auto p : pids) EXPECT_TRUE(is_process_alive(p));
  ::kill(static_cast<pid_t>(probe->process.pid()), SIGKILL);
  EXPECT_TRUE(probe->process.wait());
  return pids;
}

TEST(Job, KillingTheShellWithSigkillLeavesNoChildOfItsJobAlive) {
  const auto pids = run_probe_and_kill_it("job-probe");
  for (auto p : pids) EXPECT_TRUE(wait_until([&] { return !is_process_alive(p); })) << "pid " << p << " survived";
  reap_job_orphans();
}

TEST(Job, WithoutTheGuardianGrandchildrenWouldSurvive) {
  // The counter-check of the test above: direct children still die (PR_SET_PDEATHSIG), but the
  // grandchildren live on when no guardian ends them.
  const auto pids = run_probe_and_kill_it("job-probe-unguarded");
  ASSERT_EQ(pids.size(), 6u);
  EXPECT_TRUE(wait_until([&] { return !is_process_alive(pids[0]) && !is_process_alive(pids[2]); }));
  for (auto p : {pids[1], pids[3], pids[5]}) {
    EXPECT_TRUE(is_process_alive(p));
    ::kill(static_cast<pid_t>(p), SIGKILL);
  }
}

TEST(Job, StraysOfTheJobEndAndOthersAreLeftAlone) {
  // The child ends first; its grandchild, in a session of its own, comes to this process as an
  // orphan. A process of this test started outside the job stays.
  auto t = start_with_grandchild("setsid sleep 600 & echo $!");
  ASSERT_TRUE(t.child.process.wait());
  ASSERT_TRUE(wait_until([&] {
    const auto e = read_proc_entry(t.grandchild);
    return e && e->sid == t.grandchild && e->ppid == static_cast<std::uint32_t>(::getpid());
  }));
  const pid_t outsider = ::fork();
  if (outsider == 0) {
    for (;;) ::pause();
  }
  ASSERT_GT(outsider, 0);
  EXPECT_THAT(end_job_strays(), ::testing::ElementsAre(t.grandchild));
  expect_ended_and_reaped(t.grandchild);
  EXPECT_TRUE(is_process_alive(static_cast<std::uint32_t>(outsider)));
  ::kill(outsider, SIGKILL);
  ::waitpid(outsider, nullptr, 0);
}

TEST(Job, AnOrphanThatLeftGroupSessionAndEnvironmentEndsAtAStopAndWithTheShellWithOrWithoutACgroup) {
  // The machine's own way (a cgroup of the job's own where it gives one), and a job forced without
  // a cgroup, where only the shell's adoption of the orphan ties it to the job. A program started
  // outside the job, and what it leaves, stay either way.
  for (const std::string cgroup : {"", "no-cgroup"}) {
    for (const std::string how : {"stop", "kill"}) {
      SCOPED_TRACE(how + " " + cgroup);
      ChildCommand c;
      c.program = self_exe();
      c.args = {how, cgroup};
      c.env = {{"PK_PROCESS_TEST_MODE", "job-probe-bare"}, {"PATH", "/usr/bin:/bin"}};
      c.pipe_stdout();
      auto probe = spawn_in_job(std::move(c));
      ASSERT_TRUE(probe) << probe.error();
      const int out = probe->stdout_pipe.get();
      const std::string has_cgroup = read_line(out);
      ASSERT_FALSE(has_cgroup.empty()) << "the probe ended early";
      if (cgroup == "no-cgroup") {
        EXPECT_EQ(has_cgroup, "cgroup=0");
      }
      const auto grandchild = static_cast<std::uint32_t>(std::stoul(read_line(out)));
      const auto outside = static_cast<std::uint32_t>(std::stoul(read_line(out)));
      ASSERT_EQ(read_line(out), "ready");
      ASSERT_TRUE(is_process_alive(grandchild));
      EXPECT_FALSE(process_environment_has(grandchild, "PATH=/usr/bin:/bin"));  // it runs with nothing
      if (how == "stop") {
        ::kill(static_cast<pid_t>(probe->process.pid()), SIGUSR1);
        EXPECT_EQ(read_line(out), "stopped");
      } else {
        ::kill(static_cast<pid_t>(probe->process.pid()), SIGKILL);
        EXPECT_TRUE(probe->process.wait());
      }
      EXPECT_TRUE(wait_until([&] {
        ::waitpid(static_cast<pid_t>(grandchild), nullptr, WNOHANG);  // it may have come to this process
        return !is_process_alive(grandchild);
      })) << "the grandchild survived";
      EXPECT_TRUE(is_process_alive(outside)) << "the outside program's orphan was ended";
      ::kill(static_cast<pid_t>(outside), SIGKILL);
      ::kill(static_cast<pid_t>(probe->process.pid()), SIGKILL);
      EXPECT_TRUE(probe->process.wait());
      EXPECT_TRUE(wait_until([&] {
        ::waitpid(static_cast<pid_t>(outside), nullptr, WNOHANG);
        return !is_process_alive(outside);
      }));
    }
  }
}

TEST(JobCgroup, GroupsWhoseShellAndGuardianEndedAreClearedInAnyPidNamespaceAndLockedOnesStay) {
  // Beside the group a start makes, groups that copies left which ran in other pid namespaces (one
  // that has ended: the name's pid means nothing here), each with a live member: one whose shell
  // and guardian were killed together (its folder's lock free), and one whose shell still runs (the
  // lock held). All in a group of this test's own, which no other start on the machine looks into.
  const auto parent = job::own_cgroup_folder(pk::testing::read_text("/proc/self/cgroup"),
                                             pk::testing::read_text("/proc/self/mountinfo"));
  if (!parent) GTEST_SKIP() << "no cgroup v2 group of this process";
  const std::string own = *parent + "/pk-test-" + std::to_string(::getpid());
  if (::mkdir(own.c_str(), 0755) != 0) GTEST_SKIP() << "this user may make no cgroup in " << *parent;
  const std::string left = own + "/pelikord-job-1-4242-777-0a0a0a0a";
  const std::string held = own + "/pelikord-job-1-4243-777-0b0b0b0b";
  std::vector<ChildWithGrandchild> members;
  const auto undo = [&] {
    for (auto& m : members) kill_process_tree(m.child.process.pid());
    for (auto& m : members) expect_ended_and_reaped(m.grandchild);
    for (const std::string& g : {left, held, own})
      EXPECT_TRUE(wait_until([&] { return ::rmdir(g.c_str()) == 0 || errno == ENOENT; })) << g;
  };
  for (const std::string& group : {left, held}) {
    ASSERT_EQ(::mkdir(group.c_str(), 0755), 0) << group;
    members.push_back(start_with_grandchild("sleep 600 & echo $!; wait"));
    if (!(std::ofstream(group + "/cgroup.procs") << members.back().grandchild << std::flush)) {
      undo();
      GTEST_SKIP() << "this user may not move processes into " << group;
    }
  }
  const int lock = ::open(held.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);

  ChildCommand c;
  c.program = self_exe();
  c.args = {own};
  c.env = {{"PK_PROCESS_TEST_MODE", "job-clear"}};
  auto start = spawn_in_job(std::move(c));
  ASSERT_TRUE(start) << start.error();
  const auto st = start->process.wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 0) << "the start made no group";
  EXPECT_TRUE(wait_until([&] { return !is_process_alive(members[0].grandchild); })) << "the left group's member lives";
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(is_process_alive(members[1].grandchild));
  EXPECT_TRUE(fs::exists(held));
  ::close(lock);
  undo();
}

TEST(JobCgroup, TheOwnGroupFolderFromTheCgroupAndMountTables) {
  const std::string mounts =
      "30 23 0:26 / /sys/fs/cgroup/memory rw,nosuid - cgroup cgroup rw,memory\n"
      "35 23 0:31 / /sys/fs/cgroup/unified rw,nosuid shared:9 - cgroup2 cgroup2 rw\n";
  const struct {
    const char* what;
    std::string self_cgroup, mountinfo;
    std::optional<std::string> want;
  } cases[] = {
      {"a user session's scope", "0::/user.slice/user-1000.slice/user@1000.service/app.slice/a.scope\n", mounts,
       "/sys/fs/cgroup/unified/user.slice/user-1000.slice/user@1000.service/app.slice/a.scope"},
      {"the root group", "9:name=systemd:/\n4:memory:/x\n0::/\n", mounts, "/sys/fs/cgroup/unified"},
      {"no cgroup v2 line", "4:memory:/x\n", mounts, std::nullopt},
      {"no cgroup v2 mount", "0::/a\n", "30 23 0:26 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n",
       std::nullopt},
      {"a mount of a subtree", "0::/outer/inner\n", "40 1 0:40 /outer /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
       "/sys/fs/cgroup/inner"},
      {"a mount of another subtree", "0::/other\n", "40 1 0:40 /outer /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
       std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(job::own_cgroup_folder(c.self_cgroup, c.mountinfo), c.want) << c.what;

  const auto owner = job::job_cgroup_owner("pelikord-job-4026531836-1234-98765-0a1b2c3d");
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->pid_namespace, 4026531836u);
  EXPECT_EQ(owner->pid, 1234u);
  EXPECT_EQ(owner->start_time, 98765u);
  for (const char* other : {"pelikord-job-1234-98765-0a1b2c3d", "pelikord-job-7-1234-98765", "pelikord-job-7-1234",
                            "pelikord-job-7-x-1-a", "pelikord-job-7-0-5-a", "pelikord-job-0-1-5-a", "app.slice",
                            "pelikord-job-7-1-2-3-4", "pelikord-job-7-1-2-"})
    EXPECT_FALSE(job::job_cgroup_owner(other)) << other;
}

TEST(ParseProcStat, ReadsTheFieldsAroundAnyCommandName) {
  // Fields 7 to 13, utime 12, stime 30, 16 to 21, start time 777, vsize, rss 345, and more after it.
  const std::string tail = " 0 0 0 0 0 0 0 12 30 0 0 0 0 0 0 777 9999 345 0 0";
  const struct {
    std::string comm;
  } names[] = {{"we ird) (x)"}, {") ("}, {"a b  c"}, {"(x)"}, {""}};
  for (const auto& n : names) {
    const auto e = parse_proc_stat("42 (" + n.comm + ") S 7 40 30" + tail);
    ASSERT_TRUE(e) << n.comm;
    EXPECT_EQ(e->pid, 42u);
    EXPECT_EQ(e->comm, n.comm);
    EXPECT_EQ(e->state, 'S');
    EXPECT_EQ(e->ppid, 7u);
    EXPECT_EQ(e->pgid, 40u);
    EXPECT_EQ(e->sid, 30u);
    EXPECT_EQ(e->cpu_ticks, 42u);
    EXPECT_EQ(e->start_time, 777u);
    EXPECT_EQ(e->rss_pages, 345u);
    EXPECT_FALSE(e->ended());
  }
  EXPECT_TRUE(parse_proc_stat("42 (z) Z 7 40 30" + tail)->ended());
  EXPECT_EQ(parse_proc_stat("42 (z) S 7 40 30 0 0 0 0 0 0 0 1 1 0 0 0 0 0 0 1 1 -3")->rss_pages, 0u);
  for (const char* bad : {"", "42 (x", "x (a) S 1 2 3", "42 (a) S 1 2", "42 (a) SS 1 2 3 0",
                          "42 (a) S 1 2 3 0 0 0 0 0 0 0 x 30 0 0 0 0 0 0 777 1 5",  // utime not a number
                          "42 (a) S 1 2 3 0 0 0 0 0 0 0 1 2 0 0 0 0 0 0 777 1"})    // no resident set
    EXPECT_FALSE(parse_proc_stat(bad)) << bad;
}

TEST(ReadProcSnapshot, HasTheTestItselfWithItsTimeAndMemory) {
  // Some processor time of our own (50 ms of it), so that the tick count cannot stay 0.
  const std::clock_t until = std::clock() + CLOCKS_PER_SEC / 20;
  while (std::clock() < until) {
  }
  const auto self = static_cast<std::uint32_t>(::getpid());
  bool found = false;
  for (const ProcEntry& e : read_proc_snapshot()) {
    if (e.pid != self) continue;
    found = true;
    EXPECT_EQ(e.ppid, static_cast<std::uint32_t>(::getppid()));
    EXPECT_GT(e.cpu_ticks, 0u);
    EXPECT_GT(e.rss_pages, 0u);
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace pk::platform
