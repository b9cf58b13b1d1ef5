// The job's own control group (cgroup v2), where the machine gives one (job_posix.cpp and
// process_posix.cpp only; everything else uses job.h).
//
// A process in a control group cannot leave it by anything it does to its session, its process
// group or its environment, and every process it starts is born in it; so the group holds the
// whole descent of the job's children. The group is made below the shell's own group, which on a
// desktop with a user service manager lies in the user's delegated tree (and is the user's to
// write), or in a hierarchy the process may write (as root in a container). The shell itself, the
// toolkit's processes and the programs an outside link starts stay where they are.
//
// Its name, "pelikord-job-<pid namespace>-<pid>-<start time>-<tag>", names the shell that made it;
// the tag (new in every program image) keeps a shell that restarted by exec, with the same pid and
// start time, apart from the group of its former image, which that image's guardian removes. The
// shell and its guardian hold a lock on the group's folder (one open descriptor they share): a
// later run, in any pid namespace, takes a group whose lock is free for one whose shell and
// guardian have ended, and one of its own namespace whose shell (pid and start time) still runs
// never.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pk::platform::job {

struct JobCgroup {
  std::string path;    // the group's folder
  int dir_fd = -1;     // the folder, open (close-on-exec)
  int procs_fd = -1;   // its cgroup.procs, open for writing: a forked child writes "0" to join
};

// The folder of the process's own cgroup v2 group, from the texts of /proc/self/cgroup (the line
// "0::<path>") and /proc/self/mountinfo (a mount of type cgroup2 whose root holds that path).
// Nothing without a cgroup v2 line or mount.
std::optional<std::string> own_cgroup_folder(std::string_view self_cgroup, std::string_view mountinfo);

// The shell a job group's name carries: the inode of its pid namespace, its pid there and its start
// time (its tag is not looked at); nothing for any other name. A pid means something only in its
// own namespace: shells in other namespaces (a test's own, a container's) share the cgroup tree.
struct JobCgroupOwner {
  std::uint64_t pid_namespace = 0;
  std::uint32_t pid = 0;
  std::uint64_t start_time = 0;
};
std::optional<JobCgroupOwner> job_cgroup_owner(std::string_view name);

// Makes the job's group below the process's own group, locked by its dir_fd, after ending what the
// job groups of earlier shells and guardians that have ended still hold there (and removing those
// groups). Nothing when the
// machine gives none: no cgroup v2, no right to write there, or a probe child that could not join
// it. Call before any thread starts: it forks the probe.
// `tag` is a short text of letters and digits that this program image alone uses.
std::optional<JobCgroup> make_job_cgroup(std::string_view tag);

// The processes in the group now (from its cgroup.procs).
std::vector<std::uint32_t> cgroup_members(int dir_fd);

// Kills every process in the group: through cgroup.kill where the kernel has it, else SIGKILL to
// each member until none is listed. Never signals pid 1 or this process.
void kill_cgroup_members(int dir_fd);

// Removes the group's folder once no process is left in it, trying for at most `limit`.
bool remove_cgroup(const std::string& path, int dir_fd, std::chrono::milliseconds limit);

}  // namespace pk::platform::job
