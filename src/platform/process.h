// Child processes of the shell and the job they belong to.
//
// Every child the shell starts for the back end is started here: from an argument vector (never
// through a shell), in a process group of its own, with standard input on the null device, with
// no descriptor of the shell but the three it is given, and inside the process-wide job (see
// job.h). A child gets SIGKILL when the shell's process ends (PR_SET_PDEATHSIG; children are
// forked by one launcher thread that lives as long as the process, so the signal never comes
// early when the caller's thread ends).
//
// An ended child keeps its process id reserved until the ChildProcess that owns it goes away: a
// tree kill after its end can never reach a process that was given the same id later.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/unique_fd.h"

namespace pk::platform {

// How a child ended: its exit code, or no code when a signal ended it.
struct ExitStatus {
  std::optional<int> code;
  int signal = 0;  // the signal that ended it; 0 with a code
};

// A prepared child: nothing runs until it is handed to spawn_in_job.
struct ChildCommand {
  std::filesystem::path program;              // the executable (a relative path counts from the shell's folder)
  std::vector<std::string> args;              // the arguments after the program, one each
  std::filesystem::path cwd;                  // working folder; empty keeps the shell's
  std::map<std::string, std::string> env;     // the child's whole environment
  UniqueFd stdout_fd;                         // standard output; none: the null device
  UniqueFd stderr_fd;                         // standard error; none: the null device
  bool stdout_pipe = false;                   // standard output into a new pipe (stdout_fd unused)

  // Replaces standard output by a pipe whose read end the start hands back.
  void pipe_stdout() {
    stdout_fd.reset();
    stdout_pipe = true;
  }
};

// A started child, owned by one object. Not for concurrent use from several threads.
class ChildProcess {
 public:
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Reaps the child when it has ended; a child still running is left to the job, which reaps it
  // once it ends.
  ~ChildProcess();

  std::uint32_t pid() const { return pid_; }

  // Whether the child has ended, without waiting: its status, nothing while it runs, or the
  // system's error text.
  std::expected<std::optional<ExitStatus>, std::string> try_wait();
  // Waits for the end, without limit.
  std::expected<ExitStatus, std::string> wait();
  // Waits for the end at most `timeout`; nothing when it still runs then.
  std::expected<std::optional<ExitStatus>, std::string> wait_for(std::chrono::milliseconds timeout);

 private:
  friend struct ChildAccess;
  ChildProcess(std::uint32_t pid, UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
  void release();

  std::uint32_t pid_ = 0;
  UniqueFd pidfd_;  // for waiting with a limit; may be missing on old kernels
  std::optional<ExitStatus> status_;
};

struct SpawnedChild {
  ChildProcess process;
  UniqueFd stdout_pipe;  // the read end, when the command asked for a pipe
};

// Starts the command inside the job. Fails, with nothing left running, when the command is
// malformed (a NUL byte in an argument, a bad variable name), a pipe or the process cannot be
// made, the working folder cannot be entered or the program cannot be executed; the error is
// the system's text, reported before this returns.
std::expected<SpawnedChild, std::string> spawn_in_job(ChildCommand command);

// A program that must outlive the shell (an update's installer).
struct DetachedCommand {
  std::filesystem::path program;  // an absolute path
  std::vector<std::string> args;  // the arguments after the program, one each
  std::filesystem::path cwd;      // working folder; empty keeps the shell's
};

// Starts the program outside the job, with the shell's environment: it leads a new session and
// process group of its own (so neither the guardian nor a tree kill of the job reaches it), is
// forked by a middle process that ends at once and gets no signal when the shell ends; its
// standard streams are on the null device and it holds no other descriptor of the shell but, when
// its working folder is a private folder this process made (make_private_folder), one that holds
// that folder's lock, so the folder counts as in use while the program runs. (As a
// subreaper the shell receives it as an orphan and reaps it when it ends: keep_reaping_adopted.) A program
// file that is briefly busy (still open for writing in a child being started elsewhere) is tried
// again for about two seconds. Gives the new process's id, or the system's text of what failed
// (nothing then runs).
std::expected<std::uint32_t, std::string> spawn_detached(const DetachedCommand& command);

// Kills the process and all its descendants, with SIGKILL: each process group of the job met on
// the way is signalled as a whole, then every process of the tree (descendants found through
// their parent ids, also those that left their group). A root that has already ended still has
// its group signalled. Nothing happens when the root is not the job's (in none of its groups and
// not an ended child that led one), so a pid given to an unrelated process is never touched; ids
// of 1 or less, the shell itself and its own group are never signalled. Returns the ids
// signalled, the root first, then level by level.
std::vector<std::uint32_t> kill_process_tree(std::uint32_t pid);

// False for 0, for a process that does not exist and for one that has ended but is not yet
// reaped; true otherwise.
bool is_process_alive(std::uint32_t pid);

// Replaces this process by the program, started with the arguments (the first is the program's
// name as it sees it); descriptors that are not close-on-exec stay open. Returns only when that
// failed, with the system's text.
std::string exec_in_this_process(const std::filesystem::path& program, const std::vector<std::string>& args);

// This process's id.
std::uint32_t current_process_id();

// The user this process runs as.
std::uint32_t current_user_id();

// Raises this process's soft limit of open descriptors to its hard limit, so that connections
// other local users open cannot take the descriptors the rest of the program needs. False when the
// system refused.
bool raise_descriptor_limit();

}  // namespace pk::platform
