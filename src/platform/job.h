// The job: the shell's child processes and everything that descends from them, and what ends
// them with the shell.
//
// Each child the shell starts (process.h) leads a process group of its own; a process belongs to
// the job when it is in one of these groups or descends from such a process, whatever it does to
// its session or environment. What holds them:
//   - where the machine gives one, a cgroup v2 group of the job's own (job_cgroup.h), which every
//     child joins before it runs its program: nothing born in it can leave it;
//   - else the descent is tracked: ten times a second the processes below the job's children
//     that left their groups are recorded, and so is every orphan the shell adopted that is not
//     of a program started outside the job (those carry kOutsideVariable), so they stay the job's
//     once their parents have ended, and at a stop every such orphan ends;
//   - every child's environment carries the job value of this run (kJobVariable), which its
//     descendants inherit even when they leave the group and session (daemons call setsid);
//   - every child gets SIGKILL when the shell's process ends (PR_SET_PDEATHSIG);
//   - the shell is a child subreaper, so orphans of its children are re-parented to the shell
//     and stay reachable for tree kills and for reaping;
//   - the guardian, a small process forked before any thread starts, holds the read end of a pipe
//     whose write end only the shell holds; the shell tells it every group that joins or leaves
//     the job and every tracked process, and when the pipe closes (the shell ended in any way,
//     SIGKILL included) it kills every process of the job that is left and removes the cgroup.
// The web view's processes (the toolkit's children) and the programs an outside link starts are
// never the job's.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace pk::platform {

// Prepares the process for children: ignores SIGPIPE process-wide, forks the guardian and makes
// the process a child subreaper. Call it first thing in main, before any thread starts (a fork
// in a threaded process is not safe). Only the first call acts. start_process_job returns once the
// fork is made: the guardian's start is finished on a thread (the subreaper bit comes with it), and
// every spawn and tree kill waits for that. init_process_job (for tests: the program calls
// start_process_job and lets its spawns wait) waits for it and tells whether the guardian started;
// when it did not, children still run, but may outlive a shell that is killed.
void start_process_job();
bool init_process_job();

// Reaps processes of the job that have ended and that no ChildProcess owns: orphans that came to
// the shell as subreaper and children whose owner let go while they still ran. Starts and tree
// kills call it; callers may call it any time.
void reap_job_orphans();

// Reaps, from now on, every process the shell adopts that ends, outside the job as well: helpers
// of the programs an outside link starts that left its group (a launcher that calls setsid, a
// double fork), or an installer that was started detached. While such a process lives a thread
// waits, without a timer, until a process of its tree ends (or this is called again), then looks
// at the shell's children; it ends when none is left and a later call starts it again. A process
// adopted after the look and ended before any other in those trees is reaped at the next look. The toolkit's own children (in the shell's process group) and the processes a
// ChildProcess owns are never waited for, so no exit status another wait needs is taken.
void keep_reaping_adopted();

// The environment variable that marks the job's processes, and its value for this run (random,
// made once per process; the shell's own environment never carries it).
inline constexpr const char* kJobVariable = "PK_SHELL_JOB";
// The variable, with the same value, that marks the programs the shell starts outside the job (an
// outside link's launcher, a detached installer) and what they start: an orphan of theirs that the
// shell adopts is never taken for the job's.
inline constexpr const char* kOutsideVariable = "PK_SHELL_OUTSIDE";
const std::string& job_value();

// Ends every process of the job (job_processes) and every descendant of one, wherever it went
// (adopted by the shell as an orphan, in a session of its own, with an environment of its own);
// the shell's other children (the web view's processes) are never touched. Returns the ids ended.
std::vector<std::uint32_t> end_job_strays();

// The running processes of the job now: members of its groups and of its cgroup, tracked
// descendants, carriers of the job value, and every descendant of one.
std::vector<std::uint32_t> job_processes();

// The processes in the job's own cgroup now, a part of job_processes that is read at once; empty
// when the machine gives the job no cgroup.
std::vector<std::uint32_t> job_cgroup_processes();

// The folder of the job's own cgroup; nothing when the machine gives none (for tests and
// diagnostics).
std::optional<std::string> job_cgroup_path();

// The groups in the job now (for tests and diagnostics).
std::set<std::uint32_t> job_groups();

}  // namespace pk::platform
