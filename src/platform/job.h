// The job: the set of the shell's child process groups, and what ends them with the shell.
//
// Each child the shell starts (process.h) leads a process group of its own; the job is the set
// of these groups, and a process belongs to the job when it is in one of them or descends from
// such a process. Four things keep the job from outliving the shell:
//   - every child gets SIGKILL when the shell's process ends (PR_SET_PDEATHSIG);
//   - the shell is a child subreaper, so orphans of its children are re-parented to the shell
//     and stay reachable for tree kills and for reaping;
//   - every child's environment carries the job value of this run (kJobVariable), which its
//     descendants inherit even when they leave the group and session (daemons call setsid);
//   - the guardian, a small process forked before any thread starts, holds the read end of a pipe
//     whose write end only the shell holds; the shell tells it every group that joins or leaves
//     the job, and when the pipe closes (the shell ended in any way, SIGKILL included) it kills
//     every group of the job that is still in the shell's session.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace pk::platform {

// Prepares the process for children: ignores SIGPIPE process-wide, forks the guardian and makes
// the process a child subreaper. Call it first thing in main, before any thread starts (a fork
// in a threaded process is not safe). Only the first call acts. False when the guardian could not
// be started; children still run then, but may outlive a shell that is killed.
bool init_process_job();

// Reaps processes of the job that have ended and that no ChildProcess owns: orphans that came to
// the shell as subreaper and children whose owner let go while they still ran. Starts and tree
// kills call it; callers may call it any time.
void reap_job_orphans();

// Reaps, from now on, every process the shell adopts that ends, outside the job as well: helpers
// of the programs an outside link starts that left its group (a launcher that calls setsid, a
// double fork), or an installer that was started detached. A thread checks the shell's children
// twice a second while such a process lives and ends when none is left; a later call starts it
// again. The toolkit's own children (in the shell's process group) and the processes a
// ChildProcess owns are never waited for, so no exit status another wait needs is taken.
void keep_reaping_adopted();

// The environment variable that marks the job's processes, and its value for this run (random,
// made once per process; the shell's own environment never carries it).
inline constexpr const char* kJobVariable = "PK_SHELL_JOB";
const std::string& job_value();

// Ends every process that carries this run's job value and every descendant of one, wherever it
// went (adopted by the shell as an orphan, in a session of its own); the shell's other children
// (the web view's processes) are never touched. Returns the ids ended.
std::vector<std::uint32_t> end_job_strays();

// The groups in the job now (for tests and diagnostics).
std::set<std::uint32_t> job_groups();

}  // namespace pk::platform
