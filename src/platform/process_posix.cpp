#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <system_error>
#include <thread>

#include "platform/error_text.h"
#include "platform/environment.h"
#include "platform/job.h"
#include "platform/job_internal.h"
#include "platform/private_folder.h"
#include "platform/system_thread.h"

namespace pk::platform {


bool raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur == limit.rlim_max) return true;
  limit.rlim_cur = limit.rlim_max;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

std::uint32_t current_user_id() { return static_cast<std::uint32_t>(::getuid()); }

std::string exec_in_this_process(const std::filesystem::path& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  return error_text(errno);
}

namespace {

// What the child reports through the close-on-exec pipe when it cannot start the program.
struct ExecFailure {
  int stage;  // 0 working folder, 1 program
  int error;
};

// Everything the forked child needs, made before the fork: after it only async-signal-safe
// calls may run.
struct Prepared {
  std::string program;
  std::string cwd;
  std::vector<std::string> argv_text;
  std::vector<std::string> env_text;
  std::vector<char*> argv;
  std::vector<char*> envp;
  int fds[3] = {-1, -1, -1};  // what becomes 0, 1 and 2
};

struct ForkResult {
  pid_t pid = -1;
  int error = 0;  // errno of a failed fork or pipe
  std::optional<ExecFailure> failure;
};

// In a forked child: the shell's signal handlers must not run there, and ignored signals must not
// stay ignored across exec (SIGPIPE in particular).
void reset_signal_dispositions() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
}

void unblock_all_signals() {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// In a forked child: every descriptor from 3 on closes at exec.
void close_other_descriptors_at_exec() {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    rlimit lim{};
    const int max =
        ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < 65536 ? static_cast<int>(lim.rlim_cur) : 65536;
    for (int fd = 3; fd < max; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
}

// In the child of fork_exec, which shares the shell's memory until its exec.
// cgroup_procs is the job cgroup's cgroup.procs, or -1.
[[noreturn]] void child_after_fork(const Prepared& p, int report_fd, pid_t parent, int cgroup_procs) {
  // Into the job's cgroup first, so that nothing the child does from here on can be outside it.
  if (cgroup_procs >= 0) (void)!::write(cgroup_procs, "0", 1);
  reset_signal_dispositions();
  unblock_all_signals();

  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  if (::getppid() != parent) job::end_vfork_child(127);  // the shell ended before the line above

  // Move the three sources out of the way first, so that no dup2 overwrites a later source.
  int tmp[3];
  for (int i = 0; i < 3; ++i) {
    tmp[i] = ::fcntl(p.fds[i], F_DUPFD_CLOEXEC, 3);
    if (tmp[i] < 0) {
      const ExecFailure f{1, errno};
      (void)!::write(report_fd, &f, sizeof f);
      job::end_vfork_child(127);
    }
  }
  for (int i = 0; i < 3; ++i) ::dup2(tmp[i], i);

  if (!p.cwd.empty() && ::chdir(p.cwd.c_str()) != 0) {
    const ExecFailure f{0, errno};
    (void)!::write(report_fd, &f, sizeof f);
    job::end_vfork_child(127);
  }
  // Every other descriptor closes at exec; the report pipe is already close-on-exec.
  close_other_descriptors_at_exec();
  ::execve(p.program.c_str(), p.argv.data(), p.envp.data());
  const ExecFailure f{1, errno};
  (void)!::write(report_fd, &f, sizeof f);
  job::end_vfork_child(127);
}

// Starts the program in a child of the calling thread; the new pid is in the job's cgroup (where
// there is one) before the child can run anything of its own, and carries the death signal of
// this thread before its exec, so it cannot outlive an end of the shell that comes before the
// parent has recorded it. The child shares this process's memory until its exec (vfork): the
// shell's page tables are not copied and its pages are not made copy-on-write for every child.
// So the child only makes system calls on what was prepared before, and this thread waits
// meanwhile; every signal is blocked across it, so no handler of the shell runs in the child
// before it has reset them.
ForkResult fork_exec(const Prepared& p) {
  ForkResult r;
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    r.error = errno;
    return r;
  }
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t parent = ::getpid();
  std::unique_lock lock(job::job_mutex());
  const int cgroup_procs = job::cgroup_procs_fd_locked();
  const pid_t pid = ::vfork();
  if (pid == 0) child_after_fork(p, report[1], parent, cgroup_procs);
  const int fork_error = errno;
  if (pid > 0) {
    ::setpgid(pid, pid);  // the child made its group already; harmless (EACCES) after its exec
    job::add_child_locked(pid);
  }
  lock.unlock();
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    r.error = fork_error;
    return r;
  }
  r.pid = pid;
  ExecFailure f{};
  ssize_t n;
  do {
    n = ::read(report[0], &f, sizeof f);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof f)) r.failure = f;
  return r;
}

// One thread, alive for the whole process, forks every child: PR_SET_PDEATHSIG fires when the
// forking thread ends, and this one ends only with the process.
class Launcher {
 public:
  static Launcher& get() {
    static Launcher* l = new Launcher;  // never destroyed: the thread may outlive static destructors
    return *l;
  }
  ForkResult run(const Prepared& p) {
    std::packaged_task<ForkResult()> task([&p] { return fork_exec(p); });
    auto result = task.get_future();
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(task));
    }
    cv_.notify_one();
    return result.get();
  }

 private:
  Launcher() {
    start_thread("launcher", [this] {
      for (;;) {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return !queue_.empty(); });
        auto task = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        task();
      }
    }).detach();
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::packaged_task<ForkResult()>> queue_;
};

bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

// Fills the program, folder, argument vector and environment of p (argv[0] is the program); the
// error text of a malformed command.
std::expected<void, std::string> prepare(Prepared& p, const std::filesystem::path& program,
                                         const std::filesystem::path& cwd, const std::vector<std::string>& args,
                                         const std::map<std::string, std::string>& env) {
  p.program = program.string();
  p.cwd = cwd.string();
  if (has_nul(p.program) || has_nul(p.cwd)) return std::unexpected("a path holds a NUL byte");
  p.argv_text.push_back(p.program);
  for (const auto& a : args) {
    if (has_nul(a)) return std::unexpected("an argument holds a NUL byte");
    p.argv_text.push_back(a);
  }
  for (const auto& [name, value] : env) {
    if (name.empty() || name.find('=') != std::string::npos || has_nul(name) || has_nul(value))
      return std::unexpected("invalid environment variable name or value");
    p.env_text.push_back(name + "=" + value);
  }
  for (auto& s : p.argv_text) p.argv.push_back(s.data());
  p.argv.push_back(nullptr);
  for (auto& s : p.env_text) p.envp.push_back(s.data());
  p.envp.push_back(nullptr);
  return {};
}

std::optional<ExitStatus> status_from(const siginfo_t& si) {
  if (si.si_pid == 0) return std::nullopt;
  ExitStatus st;
  if (si.si_code == CLD_EXITED)
    st.code = si.si_status;
  else
    st.signal = si.si_status;
  return st;
}

}  // namespace

// Builds ChildProcess objects for spawn_in_job.
struct ChildAccess {
  static ChildProcess make(std::uint32_t pid, UniqueFd pidfd) { return ChildProcess(pid, std::move(pidfd)); }
};

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)), pidfd_(std::move(other.pidfd_)), status_(other.status_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, 0);
    pidfd_ = std::move(other.pidfd_);
    status_ = other.status_;
  }
  return *this;
}

ChildProcess::~ChildProcess() { release(); }

void ChildProcess::release() {
  if (pid_ == 0) return;
  const auto pid = static_cast<pid_t>(std::exchange(pid_, 0));
  pidfd_.reset();
  std::lock_guard lock(job::job_mutex());
  siginfo_t si{};
  const bool ended = status_.has_value() ||
                     (::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid != 0);
  if (ended) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  job::disown_locked(pid);
  if (ended) job::forget_group_if_empty_locked(pid);
}

std::expected<std::optional<ExitStatus>, std::string> ChildProcess::try_wait() {
  if (status_) return status_;
  if (pid_ == 0) return std::unexpected(error_text(ECHILD));
  siginfo_t si{};
  if (::waitid(P_PID, pid_, &si, WEXITED | WNOHANG | WNOWAIT) != 0) return std::unexpected(error_text(errno));
  status_ = status_from(si);
  return status_;
}

std::expected<ExitStatus, std::string> ChildProcess::wait() {
  if (status_) return *status_;
  if (pid_ == 0) return std::unexpected(error_text(ECHILD));
  siginfo_t si{};
  for (;;) {
    si = {};
    if (::waitid(P_PID, pid_, &si, WEXITED | WNOWAIT) == 0) break;
    if (errno != EINTR) return std::unexpected(error_text(errno));
  }
  status_ = status_from(si);
  if (!status_) return std::unexpected(error_text(ECHILD));
  return *status_;
}

std::expected<std::optional<ExitStatus>, std::string> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto st = try_wait();
    if (!st || *st) return st;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::optional<ExitStatus>{};
    if (pidfd_) {
      pollfd pfd{pidfd_.get(), POLLIN, 0};
      ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count() + 1, 60'000)));
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(5)));
    }
  }
}

std::expected<SpawnedChild, std::string> spawn_in_job(ChildCommand command) {
  job::ensure_process_setup();
  reap_job_orphans();

  Prepared p;
  std::error_code ec;
  const auto program = command.program.is_absolute() ? command.program : std::filesystem::absolute(command.program, ec);
  if (ec) return std::unexpected(ec.message());
  // The job value marks the child and everything it starts, even what leaves its group.
  command.env[kJobVariable] = job_value();
  if (auto ok = prepare(p, program, command.cwd, command.args, command.env); !ok) return std::unexpected(ok.error());

  UniqueFd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_fd) return std::unexpected(error_text(errno));
  UniqueFd pipe_read, pipe_write;
  if (command.stdout_pipe) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(error_text(errno));
    pipe_read.reset(fds[0]);
    pipe_write.reset(fds[1]);
  }
  p.fds[0] = null_fd.get();
  p.fds[1] = command.stdout_pipe ? pipe_write.get() : command.stdout_fd ? command.stdout_fd.get() : null_fd.get();
  p.fds[2] = command.stderr_fd ? command.stderr_fd.get() : null_fd.get();

  const ForkResult r = Launcher::get().run(p);
  pipe_write.reset();  // only the child holds the write end now
  if (r.pid < 0) return std::unexpected(error_text(r.error));
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, r.pid, 0)));
  ChildProcess child = ChildAccess::make(static_cast<std::uint32_t>(r.pid), std::move(pidfd));
  if (r.failure) {
    (void)child.wait();  // reaped when `child` goes away
    const std::string text = error_text(r.failure->error);
    if (r.failure->stage == 0) return std::unexpected("working folder " + p.cwd + ": " + text);
    return std::unexpected(text);
  }
  return SpawnedChild{std::move(child), std::move(pipe_read)};
}

namespace {

// What the two processes of a detached start report to the shell through a close-on-exec pipe.
struct DetachReport {
  enum Kind : int { kStarted, kForkFailed, kSessionFailed, kCwdFailed, kExecFailed };
  int kind;
  int value;  // the new pid for kStarted, else the errno
};

void report_detach(int fd, int kind, int value) {
  const DetachReport r{kind, value};
  (void)!::write(fd, &r, sizeof r);
}

// In the middle process: closes every descriptor from 3 on but `keep` and `also` (-1 for none). A
// descriptor that is only close-on-exec would stay open in the program until its exec, and a copy
// of a write descriptor of the program's own file makes that exec fail with ETXTBSY.
void close_all_but(int keep, int also) {
  int kept[2] = {keep, also};
  if (also >= 0 && also < keep) std::swap(kept[0], kept[1]);
  const int count = also >= 0 ? 2 : 1;
  bool closed = true;
  unsigned from = 3;
  for (int i = 0; i < count && closed; ++i) {
    if (static_cast<unsigned>(kept[i]) > from) closed = ::close_range(from, static_cast<unsigned>(kept[i]) - 1, 0) == 0;
    from = static_cast<unsigned>(kept[i]) + 1;
  }
  if (closed && ::close_range(from, ~0U, 0) == 0) return;
  rlimit lim{};
  const int max =
      ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < 65536 ? static_cast<int>(lim.rlim_cur) : 65536;
  for (int fd = 3; fd < max; ++fd)
    if (fd != keep && fd != also) ::close(fd);
}

// The program's process, after the second fork: only async-signal-safe calls. Its descriptors are
// the null device on 0 to 2 and the close-on-exec report pipe.
[[noreturn]] void detached_after_fork(const Prepared& p, int report_fd) {
  reset_signal_dispositions();
  if (::setsid() < 0) {
    report_detach(report_fd, DetachReport::kSessionFailed, errno);
    _exit(127);
  }
  if (!p.cwd.empty() && ::chdir(p.cwd.c_str()) != 0) {
    report_detach(report_fd, DetachReport::kCwdFailed, errno);
    _exit(127);
  }
  unblock_all_signals();
  // A file just written may still be open for writing in a child that another thread forked and
  // that has not reached its exec yet.
  for (int attempt = 0;; ++attempt) {
    ::execve(p.program.c_str(), p.argv.data(), p.envp.data());
    if (errno != ETXTBSY || attempt >= 20) break;
    const timespec pause{0, 100'000'000};
    ::nanosleep(&pause, nullptr);
  }
  report_detach(report_fd, DetachReport::kExecFailed, errno);
  _exit(127);
}

}  // namespace

std::expected<std::uint32_t, std::string> spawn_detached(const DetachedCommand& command) {
  if (!command.program.is_absolute()) return std::unexpected("the program's path is not absolute");
  Prepared p;
  // The outside entry tells the program and what it leaves from the job's orphans.
  auto env = environment_snapshot();
  env[kOutsideVariable] = job_value();
  if (auto ok = prepare(p, command.program, command.cwd, command.args, env); !ok) return std::unexpected(ok.error());

  UniqueFd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_fd) return std::unexpected(error_text(errno));
  p.fds[0] = null_fd.get();
  // A program that works in a private folder of this process holds the folder's lock while it
  // runs, so that no later start takes the folder for one left behind.
  const UniqueFd folder_lock = private_folder_lock(command.cwd);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(error_text(errno));
  UniqueFd report_read(report[0]);

  // A middle process forks the program and ends at once, so the program is not the shell's own
  // child (a shell that is a subreaper receives it as an orphan). All signals stay blocked in both
  // until the program's own start resets them.
  // job_mutex is held until the program runs its own image (with the outside entry), so no look at
  // the shell's children meanwhile takes it for an orphan of the job.
  std::unique_lock job_lock(job::job_mutex());
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t middle = ::fork();
  if (middle == 0) {
    const int fd = ::fcntl(report[1], F_DUPFD_CLOEXEC, 3);
    if (fd < 0) _exit(127);
    // Not close-on-exec: the program keeps it.
    const int lock = folder_lock ? ::fcntl(folder_lock.get(), F_DUPFD, 3) : -1;
    if (folder_lock && lock < 0) _exit(127);
    for (int i = 0; i < 3; ++i) ::dup2(p.fds[0], i);
    close_all_but(fd, lock);
    const pid_t program = ::fork();
    if (program == 0) detached_after_fork(p, fd);
    if (program < 0)
      report_detach(fd, DetachReport::kForkFailed, errno);
    else
      report_detach(fd, DetachReport::kStarted, program);
    _exit(0);
  }
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(report[1]);
  if (middle < 0) return std::unexpected(error_text(fork_error));

  // Reports until both processes have let go of the pipe (the program at its exec, or its end).
  std::vector<DetachReport> reports;
  char buf[sizeof(DetachReport) * 4];
  std::size_t have = 0;
  for (;;) {
    const ssize_t n = ::read(report_read.get(), buf + have, sizeof buf - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
    while (have >= sizeof(DetachReport)) {
      DetachReport r;
      std::memcpy(&r, buf, sizeof r);
      reports.push_back(r);
      std::memmove(buf, buf + sizeof r, have - sizeof r);
      have -= sizeof r;
    }
  }
  while (::waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
  }
  job_lock.unlock();

  std::optional<std::uint32_t> pid;
  for (const DetachReport& r : reports) {
    switch (r.kind) {
      case DetachReport::kStarted:
        pid = static_cast<std::uint32_t>(r.value);
        break;
      case DetachReport::kCwdFailed:
        return std::unexpected("working folder " + p.cwd + ": " + error_text(r.value));
      default:
        return std::unexpected(error_text(r.value));
    }
  }
  if (!pid) return std::unexpected("the program's process did not start");
  // As a subreaper the shell receives the program once the middle process has ended.
  keep_reaping_adopted();
  return *pid;
}

std::vector<std::uint32_t> kill_process_tree(std::uint32_t pid) {
  if (pid <= 1) return {};
  job::ensure_process_setup();
  std::vector<std::uint32_t> signalled;
  {
    std::lock_guard lock(job::job_mutex());
    signalled = job::kill_tree_locked(pid, read_proc_snapshot());
  }
  reap_job_orphans();
  return signalled;
}

bool is_process_alive(std::uint32_t pid) {
  if (pid == 0) return false;
  const auto e = read_proc_entry(pid);
  return e.has_value() && !e->ended();
}

}  // namespace pk::platform
