#include "platform/job_cgroup.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <thread>

#include "platform/job_internal.h"
#include "platform/proc_tree.h"
#include "platform/whole_number.h"

namespace pk::platform::job {

namespace {

constexpr std::string_view kNamePrefix = "pelikord-job-";

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  for (std::size_t at = 0; at <= text.size();) {
    std::size_t end = text.find(sep, at);
    if (end == std::string_view::npos) end = text.size();
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

std::string read_at(int dir_fd, const char* name) {
  std::string out;
  const int fd = ::openat(dir_fd, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

bool write_at(int dir_fd, const char* name, std::string_view text) {
  const int fd = ::openat(dir_fd, name, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// The inode of this process's pid namespace; 0 when it cannot be read.
std::uint64_t own_pid_namespace() {
  struct stat st {};
  return ::stat("/proc/self/ns/pid", &st) == 0 ? static_cast<std::uint64_t>(st.st_ino) : 0;
}

// Takes the lock of a job group's folder without waiting: the descriptor, or -1 when the lock is
// held (its shell or its guardian still runs) or the folder cannot be opened.
int lock_group(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the shell a group's name names runs, seen from this pid namespace: a process that started
// at its start time, in its pid namespace, with its pid there (the last of the ids /proc gives it
// in each namespace). A shell of a namespace that is no descendant of this one is never seen.
bool shell_seen_running(const JobCgroupOwner& owner) {
  for (const ProcEntry& e : read_proc_snapshot()) {
    if (e.start_time != owner.start_time || e.ended()) continue;
    const std::string dir = "/proc/" + std::to_string(e.pid);
    struct stat ns {};
    if (::stat((dir + "/ns/pid").c_str(), &ns) != 0 || static_cast<std::uint64_t>(ns.st_ino) != owner.pid_namespace)
      continue;
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) continue;
    const std::string status = read_at(fd, "status");
    ::close(fd);
    for (std::string_view line : split(status, '\n')) {
      if (!line.starts_with("NSpid:")) continue;
      const auto last = line.find_last_of(" \t");
      std::uint32_t pid = 0;
      if (last != std::string_view::npos && parse_whole_number(line.substr(last + 1), pid) && pid == owner.pid)
        return true;
    }
  }
  return false;
}

// Ends and removes the job groups below `parent` whose shell and guardian have both ended: no
// process holds the lock of the group's folder. Their guardian normally does so; this covers a
// guardian that was killed along with its shell, in this pid namespace or in any other (one that
// has ended included, where no pid can be looked up). A group of this namespace whose shell still
// runs (its pid with its start time) is never touched, even before that shell has taken the lock,
// nor one of another namespace whose shell is seen running (a shell of a build from before the
// lock, in a namespace below this one).
void clear_groups_of_ended_shells(const std::string& parent, std::uint64_t pid_namespace) {
  DIR* dir = ::opendir(parent.c_str());
  if (dir == nullptr) return;
  std::vector<std::pair<std::string, JobCgroupOwner>> candidates;
  while (const dirent* d = ::readdir(dir)) {
    const auto owner = job_cgroup_owner(d->d_name);
    if (!owner) continue;
    if (owner->pid_namespace == pid_namespace) {
      const auto e = read_proc_entry(owner->pid);
      if (e && e->start_time == owner->start_time) continue;
    }
    candidates.emplace_back(d->d_name, *owner);
  }
  ::closedir(dir);
  for (const auto& [name, owner] : candidates) {
    const std::string path = parent + "/" + name;
    const int fd = lock_group(path);
    if (fd < 0) continue;
    if (owner.pid_namespace != pid_namespace && shell_seen_running(owner)) {
      ::close(fd);
      continue;
    }
    kill_cgroup_members(fd);
    remove_cgroup(path, fd, std::chrono::milliseconds(500));
    ::close(fd);
  }
}

}  // namespace

std::optional<std::string> own_cgroup_folder(std::string_view self_cgroup, std::string_view mountinfo) {
  std::optional<std::string_view> own;
  for (std::string_view line : split(self_cgroup, '\n'))
    if (line.starts_with("0::")) own = line.substr(3);
  if (!own || !own->starts_with('/')) return std::nullopt;
  for (std::string_view line : split(mountinfo, '\n')) {
    // "<id> <parent> <dev> <root> <mount point> <options> [optional fields…] - <type> <source> <options>"
    const auto dash = line.find(" - ");
    if (dash == std::string_view::npos) continue;
    const auto after = split(line.substr(dash + 3), ' ');
    if (after.empty() || after[0] != "cgroup2") continue;
    const auto fields = split(line.substr(0, dash), ' ');
    if (fields.size() < 5) continue;
    const std::string_view root = fields[3], mount_point = fields[4];
    std::string_view rest = *own;
    if (root != "/") {
      if (!rest.starts_with(root) || (rest.size() > root.size() && rest[root.size()] != '/')) continue;
      rest.remove_prefix(root.size());
    }
    std::string folder(mount_point);
    if (rest != "/") folder += rest;
    return folder;
  }
  return std::nullopt;
}

std::optional<JobCgroupOwner> job_cgroup_owner(std::string_view name) {
  if (!name.starts_with(kNamePrefix)) return std::nullopt;
  name.remove_prefix(kNamePrefix.size());
  const auto parts = split(name, '-');
  JobCgroupOwner owner;
  if (parts.size() != 4 || parts[3].empty() || !parse_whole_number(parts[0], owner.pid_namespace) ||
      !parse_whole_number(parts[1], owner.pid) || !parse_whole_number(parts[2], owner.start_time) || owner.pid == 0 ||
      owner.pid_namespace == 0)
    return std::nullopt;
  return owner;
}

namespace {

// Whether a child of this process can join the group whose cgroup.procs is open as procs_fd. The
// child only writes and ends, so it shares this process's memory instead of copying it (a copy of
// a process with the toolkit's libraries mapped takes milliseconds).
bool a_child_can_join(int procs_fd) {
  const pid_t probe = ::vfork();
  if (probe == 0) end_vfork_child(::write(procs_fd, "0", 1) == 1 ? 0 : 1);
  if (probe < 0) return false;
  int status = 0;
  while (::waitpid(probe, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

std::optional<JobCgroup> make_job_cgroup(std::string_view tag) {
  const int proc_self = ::open("/proc/self", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc_self < 0) return std::nullopt;
  const std::string self_cgroup = read_at(proc_self, "cgroup"), mountinfo = read_at(proc_self, "mountinfo");
  ::close(proc_self);
  const auto parent = own_cgroup_folder(self_cgroup, mountinfo);
  const auto self = read_proc_entry(static_cast<std::uint32_t>(::getpid()));
  if (!parent || !self) return std::nullopt;
  const std::uint64_t pid_namespace = own_pid_namespace();
  if (pid_namespace == 0) return std::nullopt;
  clear_groups_of_ended_shells(*parent, pid_namespace);

  JobCgroup g;
  g.path = *parent + "/" + std::string(kNamePrefix) + std::to_string(pid_namespace) + "-" + std::to_string(self->pid) +
           "-" + std::to_string(self->start_time) + "-" + std::string(tag);
  if (::mkdir(g.path.c_str(), 0755) != 0) return std::nullopt;
  // The folder's lock, held by this descriptor, which the guardian shares, tells every later start
  // that the group is in use. A start in another pid namespace may have taken the new group for an
  // ended one before the lock: then it is gone, and cgroup.procs cannot be opened below.
  g.dir_fd = lock_group(g.path);
  g.procs_fd = g.dir_fd < 0 ? -1 : ::openat(g.dir_fd, "cgroup.procs", O_WRONLY | O_CLOEXEC);
  // A group that exists is not yet one a process may join (the no-processes-inside rule of a
  // parent with controllers, a write the delegation does not cover): a probe child tries.
  if (g.procs_fd < 0 || !a_child_can_join(g.procs_fd)) {
    if (g.procs_fd >= 0) ::close(g.procs_fd);
    if (g.dir_fd >= 0) ::close(g.dir_fd);
    ::rmdir(g.path.c_str());
    return std::nullopt;
  }
  return g;
}

std::vector<std::uint32_t> cgroup_members(int dir_fd) {
  std::vector<std::uint32_t> out;
  // The text outlives the loop: split's pieces point into it.
  const std::string procs = read_at(dir_fd, "cgroup.procs");
  for (std::string_view line : split(procs, '\n')) {
    std::uint32_t pid = 0;
    if (parse_whole_number(line, pid)) out.push_back(pid);
  }
  return out;
}

void kill_cgroup_members(int dir_fd) {
  if (dir_fd < 0) return;
  if (write_at(dir_fd, "cgroup.kill", "1")) return;
  // Older kernels: one member after another; a member that forks meanwhile is found next round,
  // its child being born in the group.
  const auto self = static_cast<std::uint32_t>(::getpid());
  for (int round = 0; round < 100; ++round) {
    const auto members = cgroup_members(dir_fd);
    bool signalled = false;
    for (std::uint32_t pid : members) {
      if (pid <= 1 || pid == self) continue;
      ::kill(static_cast<pid_t>(pid), SIGKILL);
      signalled = true;
    }
    if (!signalled) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool remove_cgroup(const std::string& path, int dir_fd, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (::rmdir(path.c_str()) == 0 || errno == ENOENT) return true;
    if (errno != EBUSY || std::chrono::steady_clock::now() >= end) return false;
    // Killed members leave the group as the kernel tears them down.
    if (!cgroup_members(dir_fd).empty()) kill_cgroup_members(dir_fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace pk::platform::job
