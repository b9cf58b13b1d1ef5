// What the process code tells the job about its children (process_posix.cpp, open_outside_posix.cpp,
// job_posix.cpp and job_cgroup_posix.cpp only; everything else uses job.h and process.h).
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/proc_tree.h"

namespace pk::platform::job {

// SIGPIPE ignored and the subreaper bit set, once per process; once the job has started, after the
// guardian's start has ended (which sets the bit).
void ensure_process_setup();

// Ends a child made by vfork, which shares the shell's memory until its exec, without running
// anything of the process's own at exit: a sanitizer's exit check would look at the shell's
// threads and memory as its own.
[[noreturn]] inline void end_vfork_child(int code) {
  ::syscall(SYS_exit_group, code);
  __builtin_unreachable();
}

// The lock over the job's records; spawns, tree kills and reaping take it.
std::mutex& job_mutex();

// With job_mutex held:
// a new child: its pid is owned by a ChildProcess (never reaped by reap_job_orphans) and its
// group joins the job.
void add_child_locked(pid_t pid);
// the owner let go of the pid (after reaping it, or while it still runs).
void disown_locked(pid_t pid);
// a child whose exit status its starter waits for itself, outside the job: no reaper takes it
// until disown_locked.
void hold_status_locked(pid_t pid);
// The job cgroup's cgroup.procs, open for writing (a forked child writes "0" to it to join), or -1
// when the job has no cgroup.
int cgroup_procs_fd_locked();
// Drops the group when no process is in it any more.
void forget_group_if_empty_locked(pid_t pgid);

// For a test's stand-in shell, called before the job starts: the job gets no cgroup of its own, as
// on a machine that gives none.
void forgo_cgroup();

// The processes the guardian knows by pid and start time now (tracked descendants and orphans of a
// job without a cgroup; for tests).
std::vector<std::uint32_t> tracked_processes();

// The tree kill over a snapshot, with job_mutex held.
std::vector<std::uint32_t> kill_tree_locked(std::uint32_t root, const std::vector<ProcEntry>& snapshot);

}  // namespace pk::platform::job
