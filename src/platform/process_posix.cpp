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
#include <deque>
#include <functional>
#include <future>
#include <system_error>
#include <thread>

#include "platform/job.h"
#include "platform/job_internal.h"

namespace pk::platform {

std::string os_error_text(int error) { return std::system_category().message(error); }

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

std::string exec_in_this_process(const std::filesystem::path& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  return os_error_text(errno);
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

[[noreturn]] void child_after_fork(const Prepared& p, int report_fd, pid_t parent) {
  // Signal handlers of the shell must not run here; ignored signals must not stay ignored
  // across exec (SIGPIPE in particular).
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  if (::getppid() != parent) _exit(127);  // the shell ended before the line above

  // Move the three sources out of the way first, so that no dup2 overwrites a later source.
  int tmp[3];
  for (int i = 0; i < 3; ++i) {
    tmp[i] = ::fcntl(p.fds[i], F_DUPFD_CLOEXEC, 3);
    if (tmp[i] < 0) {
      const ExecFailure f{1, errno};
      (void)!::write(report_fd, &f, sizeof f);
      _exit(127);
    }
  }
  for (int i = 0; i < 3; ++i) ::dup2(tmp[i], i);

  if (!p.cwd.empty() && ::chdir(p.cwd.c_str()) != 0) {
    const ExecFailure f{0, errno};
    (void)!::write(report_fd, &f, sizeof f);
    _exit(127);
  }
  // Every other descriptor closes at exec; the report pipe is already close-on-exec.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    rlimit lim{};
    const int max = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < 65536 ? static_cast<int>(lim.rlim_cur) : 65536;
    for (int fd = 3; fd < max; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  ::execve(p.program.c_str(), p.argv.data(), p.envp.data());
  const ExecFailure f{1, errno};
  (void)!::write(report_fd, &f, sizeof f);
  _exit(127);
}

// Forks and execs on the calling thread; the new pid is in the job before the child can run
// anything of its own.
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
  const pid_t pid = ::fork();
  if (pid == 0) child_after_fork(p, report[1], parent);
  const int fork_error = errno;
  if (pid > 0) {
    ::setpgid(pid, pid);  // also from here, so the group exists whoever runs first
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
    std::thread([this] {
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
  if (pid_ == 0) return std::unexpected(os_error_text(ECHILD));
  siginfo_t si{};
  if (::waitid(P_PID, pid_, &si, WEXITED | WNOHANG | WNOWAIT) != 0) return std::unexpected(os_error_text(errno));
  status_ = status_from(si);
  return status_;
}

std::expected<ExitStatus, std::string> ChildProcess::wait() {
  if (status_) return *status_;
  if (pid_ == 0) return std::unexpected(os_error_text(ECHILD));
  siginfo_t si{};
  for (;;) {
    si = {};
    if (::waitid(P_PID, pid_, &si, WEXITED | WNOWAIT) == 0) break;
    if (errno != EINTR) return std::unexpected(os_error_text(errno));
  }
  status_ = status_from(si);
  if (!status_) return std::unexpected(os_error_text(ECHILD));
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
  p.program = program.string();
  p.cwd = command.cwd.string();
  if (has_nul(p.program) || has_nul(p.cwd)) return std::unexpected("a path holds a NUL byte");
  p.argv_text.push_back(p.program);
  for (const auto& a : command.args) {
    if (has_nul(a)) return std::unexpected("an argument holds a NUL byte");
    p.argv_text.push_back(a);
  }
  for (const auto& [name, value] : command.env) {
    if (name.empty() || name.find('=') != std::string::npos || has_nul(name) || has_nul(value))
      return std::unexpected("invalid environment variable name or value");
    p.env_text.push_back(name + "=" + value);
  }
  for (auto& s : p.argv_text) p.argv.push_back(s.data());
  p.argv.push_back(nullptr);
  for (auto& s : p.env_text) p.envp.push_back(s.data());
  p.envp.push_back(nullptr);

  UniqueFd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_fd) return std::unexpected(os_error_text(errno));
  UniqueFd pipe_read, pipe_write;
  if (command.stdout_pipe) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(os_error_text(errno));
    pipe_read.reset(fds[0]);
    pipe_write.reset(fds[1]);
  }
  p.fds[0] = null_fd.get();
  p.fds[1] = command.stdout_pipe ? pipe_write.get() : command.stdout_fd ? command.stdout_fd.get() : null_fd.get();
  p.fds[2] = command.stderr_fd ? command.stderr_fd.get() : null_fd.get();

  const ForkResult r = Launcher::get().run(p);
  pipe_write.reset();  // only the child holds the write end now
  if (r.pid < 0) return std::unexpected(os_error_text(r.error));
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, r.pid, 0)));
  ChildProcess child = ChildAccess::make(static_cast<std::uint32_t>(r.pid), std::move(pidfd));
  if (r.failure) {
    (void)child.wait();  // reaped when `child` goes away
    const std::string text = os_error_text(r.failure->error);
    if (r.failure->stage == 0) return std::unexpected("working folder " + p.cwd + ": " + text);
    return std::unexpected(text);
  }
  return SpawnedChild{std::move(child), std::move(pipe_read)};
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
