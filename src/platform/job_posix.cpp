#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "platform/job.h"
#include "platform/job_cgroup.h"
#include "platform/system_thread.h"
#include "platform/job_internal.h"
#include "platform/random.h"

namespace pk::platform {

namespace {

// One message to the guardian: a group joins ('a') or leaves ('r') the job, or a process that
// descends from the job is tracked ('t', with its start time). Sixteen bytes, so each write is
// atomic on the pipe.
struct GuardianMessage {
  char op;
  char pad[3];
  std::int32_t pid;
  std::uint64_t start_time;
};
static_assert(sizeof(GuardianMessage) == 16);

struct JobState {
  std::mutex mutex;
  std::set<std::uint32_t> groups;                  // the job's process groups
  std::set<std::uint32_t> owned;                   // pids a ChildProcess owns
  std::map<std::uint32_t, std::uint64_t> killed;   // pid → start time of tree members outside the groups
  // pid → start time of the job's descendants seen while their parents lived (without a cgroup
  // of the job's own only: a process that left its group and environment is known by its descent).
  std::map<std::uint32_t, std::uint64_t> tracked;
  std::optional<job::JobCgroup> cgroup;            // set once, before any thread starts
  bool tracker_running = false;
  int guardian_fd = -1;                            // write end of the guardian's pipe
  // Whether the guardian started, known once the middle process that forks it has been reaped;
  // set once, before any thread starts (invalid when the job was never started).
  std::shared_future<bool> guardian_started;
};

// Lives as long as the process (never destroyed, so late threads never see it torn down).
JobState& state() {
  static JobState* s = new JobState;
  return *s;
}

void tell_guardian_locked(char op, std::uint32_t pid, std::uint64_t start_time = 0) {
  const int fd = state().guardian_fd;
  if (fd < 0) return;
  GuardianMessage m{};
  m.op = op;
  m.pid = static_cast<std::int32_t>(pid);
  m.start_time = start_time;
  ssize_t n;
  do {
    n = ::write(fd, &m, sizeof m);
  } while (n < 0 && errno == EINTR);
  // A guardian that died cannot be helped; the write fails with EPIPE (SIGPIPE is ignored).
}

// Whether a process group of this number or a process of this pid still exists (one that has
// ended and waits to be reaped included): a signal 0 tells without sending anything.
bool group_or_process_exists(std::uint32_t id) {
  if (id <= 1) return true;  // never a group of the job; -1 would mean every process
  const auto exists = [](pid_t target) { return ::kill(target, 0) == 0 || errno != ESRCH; };
  return exists(-static_cast<pid_t>(id)) || exists(static_cast<pid_t>(id));
}

// `bytes` random bytes as lowercase hexadecimal.
std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  system_random_bytes(raw.data(), raw.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : raw) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// Signals a whole group, never one of 1 or less and never the shell's own.
void kill_group(std::uint32_t pgid) {
  if (pgid <= 1 || static_cast<pid_t>(pgid) == ::getpgrp()) return;
  ::kill(-static_cast<pid_t>(pgid), SIGKILL);
}

void kill_one(std::uint32_t pid) {
  if (pid <= 1 || static_cast<pid_t>(pid) == ::getpid()) return;
  ::kill(static_cast<pid_t>(pid), SIGKILL);
}

// "PK_SHELL_JOB=<value>": the entry every process of the job carries in its environment.
std::string job_entry() { return std::string(kJobVariable) + "=" + job_value(); }

// Ends a set of processes without letting one fork away: `find` gives the processes to end as
// they stand now (it is told the ones already stopped, which stay in the set); each new one is
// stopped (SIGSTOP), and once a look finds no new one (a stopped process cannot fork) they are all
// killed. Never signals a pid of 1 or less or this process. Returns the ids ended, in the order found.
template <typename Find>
std::vector<std::uint32_t> stop_then_kill(const Find& find) {
  const auto self = static_cast<std::uint32_t>(::getpid());
  std::vector<std::uint32_t> found;
  std::set<std::uint32_t> seen;
  for (int round = 0; round < 100; ++round) {
    bool added = false;
    for (std::uint32_t pid : find(seen)) {
      if (pid <= 1 || pid == self || !seen.insert(pid).second) continue;
      ::kill(static_cast<pid_t>(pid), SIGSTOP);
      found.push_back(pid);
      added = true;
    }
    if (!added) break;
  }
  for (std::uint32_t pid : found) ::kill(static_cast<pid_t>(pid), SIGKILL);
  return found;
}

// The running processes of a snapshot that `member` names or that descend from one (or from a
// process already stopped).
template <typename Member>
std::set<std::uint32_t> members_and_descendants(const std::vector<ProcEntry>& snapshot, const Member& member,
                                                const std::set<std::uint32_t>& stopped) {
  std::set<std::uint32_t> in;
  for (const ProcEntry& e : snapshot)
    if (!e.ended() && (stopped.contains(e.pid) || member(e))) in.insert(e.pid);
  for (bool grew = true; grew;) {
    grew = false;
    for (const ProcEntry& e : snapshot)
      if (!e.ended() && in.contains(e.ppid) && in.insert(e.pid).second) grew = true;
  }
  return in;
}

// What makes a running process the job's: a member of one of the job's groups in the shell's
// session, a member of the job's cgroup, a tracked descendant (same pid and start time), or a
// carrier of this run's job value.
struct JobMembers {
  std::set<std::uint32_t> groups;
  std::map<std::uint32_t, std::uint64_t> tracked;
  std::set<std::uint32_t> in_cgroup;
  std::uint32_t sid = 0;
  std::string entry = job_entry();

  bool contains(const ProcEntry& e) const {
    if (e.pgid > 1 && groups.contains(e.pgid) && e.sid == sid) return true;
    if (in_cgroup.contains(e.pid)) return true;
    if (const auto t = tracked.find(e.pid); t != tracked.end() && t->second == e.start_time) return true;
    return process_environment_has(e.pid, entry);
  }
};

std::set<std::uint32_t> cgroup_member_set(const std::optional<job::JobCgroup>& cgroup) {
  if (!cgroup) return {};
  const auto members = job::cgroup_members(cgroup->dir_fd);
  return {members.begin(), members.end()};
}

// The members as the shell's records stand now, with job_mutex held.
JobMembers job_members_locked() {
  const JobState& s = state();
  return {s.groups, s.tracked, cgroup_member_set(s.cgroup), static_cast<std::uint32_t>(::getsid(0))};
}

// "PK_SHELL_OUTSIDE=<value>": the entry the programs the shell starts outside the job carry.
std::string outside_entry() { return std::string(kOutsideVariable) + "=" + job_value(); }

// Whether a running child of the shell is one the shell adopted from the job, with job_mutex held.
// Without a cgroup of the job's own, a process that left its group, its session and its
// environment and whose parents have ended is known only by where it went: as the subreaper, the
// shell adopts it. Every child of the shell is the toolkit's (in the shell's own process group),
// one a ChildProcess owns, a program started outside the job (which carries the outside entry, as
// everything it starts does) or the helper of one that cleared its environment, or such an orphan
// of the job; the last two cannot be told apart, and are taken for the job's. With a cgroup, what
// the job holds is in it and nothing is taken by this.
bool adopted_from_job_locked(const ProcEntry& e) {
  const JobState& s = state();
  return !s.cgroup && e.ppid == static_cast<std::uint32_t>(::getpid()) &&
         e.pgid != static_cast<std::uint32_t>(::getpgrp()) && !s.owned.contains(e.pid) &&
         !process_environment_has(e.pid, outside_entry());
}

// The running processes below the shell that `member` names, and every descendant of one. As a
// subreaper the shell adopts every orphan of its descent, so the job's processes are all below it:
// only that tree is walked, not the whole system. With job_mutex held, the job's orphans that the
// shell adopted count as members too (adopted_from_job_locked).
template <typename Member>
std::set<std::uint32_t> job_below_shell(const Member& member) {
  std::set<std::uint32_t> in;
  const auto self = static_cast<std::uint32_t>(::getpid());
  std::vector<std::pair<std::uint32_t, bool>> next{{self, false}};
  while (!next.empty()) {
    const auto [pid, parent_in] = next.back();
    next.pop_back();
    for (std::uint32_t child : child_pids(pid)) {
      const auto e = read_proc_entry(child);
      if (!e || e->ended()) continue;
      const bool is_member = parent_in || member(*e) || (pid == self && adopted_from_job_locked(*e));
      if (is_member) in.insert(child);
      next.push_back({child, is_member});
    }
  }
  return in;
}

// The guardian's life: reads the job's changes until the pipe closes, then kills every process of
// the job that is left. Never returns.
[[noreturn]] void run_guardian(int fd, pid_t shell_sid, const std::optional<job::JobCgroup>& cgroup) {
  ::setpgid(0, 0);  // out of the shell's group: a signal to that group leaves the guardian alone
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU, SIGUSR1, SIGUSR2})
    ::signal(sig, SIG_IGN);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::prctl(PR_SET_NAME, "pelikord-guard", 0, 0, 0);
  if (::chdir("/") != 0) {
    // stays in the shell's folder; harmless
  }
  // Keep only the pipe (as 3) and the job's cgroup folder (as 4): every other descriptor of the
  // shell is closed, 0 to 2 go to /dev/null.
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd >= 0) {
    for (int i = 0; i < 3; ++i) ::dup2(null_fd, i);
  }
  const int pipe_high = ::fcntl(fd, F_DUPFD_CLOEXEC, 64);
  const int cgroup_high = cgroup ? ::fcntl(cgroup->dir_fd, F_DUPFD_CLOEXEC, 64) : -1;
  if (pipe_high < 0 || ::dup3(pipe_high, 3, O_CLOEXEC) < 0) _exit(1);
  const int keep = 3;
  const int cgroup_fd = cgroup_high >= 0 && ::dup3(cgroup_high, 4, O_CLOEXEC) == 4 ? 4 : -1;
  ::close_range(cgroup_fd == 4 ? 5 : 4, ~0U, 0);

  JobMembers members;
  members.sid = static_cast<std::uint32_t>(shell_sid);
  char buf[sizeof(GuardianMessage) * 64];
  std::size_t have = 0;
  for (;;) {
    const ssize_t n = ::read(keep, buf + have, sizeof buf - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
    std::size_t used = 0;
    for (; have - used >= sizeof(GuardianMessage); used += sizeof(GuardianMessage)) {
      GuardianMessage m;
      std::memcpy(&m, buf + used, sizeof m);
      if (m.pid <= 1) continue;
      const auto pid = static_cast<std::uint32_t>(m.pid);
      if (m.op == 'a') members.groups.insert(pid);
      if (m.op == 'r') members.groups.erase(pid);
      if (m.op == 't') members.tracked[pid] = m.start_time;
      if (m.op == 'u') members.tracked.erase(pid);
    }
    std::memmove(buf, buf + used, have - used);
    have -= used;
  }
  // The shell is gone. A group counts only while a member in the shell's session shows it is
  // still the job's and not a later group that got the same number; a tracked process only with
  // its start time. Those, the members of the job's cgroup and every process that carries the job
  // value end, with their descendants.
  members.groups.erase(static_cast<std::uint32_t>(::getpgrp()));
  const std::optional<job::JobCgroup> held =
      cgroup_fd >= 0 ? std::optional(job::JobCgroup{cgroup->path, cgroup_fd, -1}) : std::nullopt;
  // The shell is gone, so what left the job is nowhere below it: every process is looked at.
  stop_then_kill([&](const std::set<std::uint32_t>& stopped) {
    members.in_cgroup = cgroup_member_set(held);
    return members_and_descendants(read_proc_snapshot(), [&](const ProcEntry& e) { return members.contains(e); },
                                   stopped);
  });
  if (held) {
    job::kill_cgroup_members(held->dir_fd);
    job::remove_cgroup(held->path, held->dir_fd, std::chrono::seconds(2));
  }
  _exit(0);
}

// SIGPIPE ignored and the subreaper bit set, once per process.
void process_setup_once() {
  static const bool done = [] {
    ::signal(SIGPIPE, SIG_IGN);
    ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    return true;
  }();
  (void)done;
}

// The guardian did not start: the rest of the setup is done at once.
std::shared_future<bool> not_started() {
  process_setup_once();
  std::promise<bool> known;
  known.set_value(false);
  return known.get_future().share();
}

// Forks the guardian through an intermediate process that exits at once, so the guardian is
// not the shell's child (it is neither reaped by nor counted among the shell's descendants).
// Only the fork of the middle process needs this process to have one thread; the middle forks the
// guardian on its own, and a thread of this process reaps it and then sets the subreaper bit (set
// before the middle has ended, the guardian would be re-parented to the shell). The caller goes on
// meanwhile: what it tells the guardian waits in the pipe until the guardian reads it. The answer
// is whether the guardian started.
std::shared_future<bool> start_guardian() {
  (void)job_value();  // made before the fork, so the guardian knows it
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return not_started();
  const pid_t shell_sid = ::getsid(0);
  const pid_t middle = ::fork();
  if (middle < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return not_started();
  }
  if (middle == 0) {
    ::close(fds[1]);
    const pid_t g = ::fork();
    if (g != 0) _exit(g < 0 ? 1 : 0);
    run_guardian(fds[0], shell_sid, state().cgroup);
  }
  ::close(fds[0]);
  {
    std::lock_guard lock(state().mutex);
    state().guardian_fd = fds[1];
    for (std::uint32_t g : state().groups) tell_guardian_locked('a', g);
  }
  std::promise<bool> started;
  std::shared_future<bool> answer = started.get_future().share();
  start_thread("guardian-start", [middle, started = std::make_shared<std::promise<bool>>(std::move(started))] {
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!ok) {
      // No guardian reads the pipe: nothing is told any more.
      std::lock_guard lock(state().mutex);
      ::close(state().guardian_fd);
      state().guardian_fd = -1;
    }
    process_setup_once();
    started->set_value(ok);
  }).detach();
  return answer;
}

// The job's start, once per process: the job's cgroup before the guardian, which removes it when
// the shell has gone. The group's name is seen by every user: its tag is random, not the job value.
std::atomic<bool> cgroup_forgone{false};

std::shared_future<bool> start_job_once() {
  static const std::shared_future<bool> started = [] {
    ::signal(SIGPIPE, SIG_IGN);
    if (!cgroup_forgone) state().cgroup = job::make_job_cgroup(random_hex(4));
    state().guardian_started = start_guardian();
    return state().guardian_started;
  }();
  return started;
}

// Without a cgroup of the job's own: while the job has a group or a tracked process, looks at its
// descent ten times a second and records every process that left the job's groups (a setsid, a
// double fork), and every orphan of the job the shell adopted, and tells the guardian, so that it
// ends them with the shell whatever they did to their environment. At a stop the shell needs no
// record (end_job_strays looks at its adopted children then); the guardian knows what the shell
// adopted up to the last look before the shell was killed.
constexpr auto kTrackInterval = std::chrono::milliseconds(100);

// Drops the tracked processes that have ended (or whose pid another process has now).
void forget_ended_tracked_locked() {
  std::erase_if(state().tracked, [](const auto& kv) {
    const std::optional<ProcEntry> e = read_proc_entry(kv.first);
    if (e && e->start_time == kv.second) return false;
    tell_guardian_locked('u', kv.first);
    return true;
  });
}

void track_descent_locked() {
  JobState& s = state();
  const JobMembers members = job_members_locked();
  for (std::uint32_t pid : job_below_shell([&](const ProcEntry& e) { return members.contains(e); })) {
    if (s.tracked.contains(pid)) continue;
    const auto e = read_proc_entry(pid);
    if (!e || (s.groups.contains(e->pgid) && e->sid == members.sid)) continue;
    s.tracked[pid] = e->start_time;
    tell_guardian_locked('t', pid, e->start_time);
  }
}

void start_tracker_locked() {
  JobState& s = state();
  if (s.cgroup || s.tracker_running) return;
  s.tracker_running = true;
  start_thread("descent-tracker", [] {
    for (;;) {
      std::this_thread::sleep_for(kTrackInterval);
      std::lock_guard lock(state().mutex);
      forget_ended_tracked_locked();
      if (state().groups.empty() && state().tracked.empty()) {
        state().tracker_running = false;
        return;
      }
      track_descent_locked();
    }
  }).detach();
}

}  // namespace

namespace job {

void forgo_cgroup() { cgroup_forgone = true; }

std::vector<std::uint32_t> tracked_processes() {
  std::lock_guard lock(state().mutex);
  std::vector<std::uint32_t> out;
  for (const auto& [pid, start_time] : state().tracked) out.push_back(pid);
  return out;
}

void ensure_process_setup() {
  // Once the job has started, its guardian's start sets the subreaper bit: wait for it.
  const std::shared_future<bool> guardian = state().guardian_started;
  if (guardian.valid()) guardian.wait();
  process_setup_once();
}

std::mutex& job_mutex() { return state().mutex; }

void add_child_locked(pid_t pid) {
  const auto p = static_cast<std::uint32_t>(pid);
  state().owned.insert(p);
  if (state().groups.insert(p).second) tell_guardian_locked('a', p);
  start_tracker_locked();
}

int cgroup_procs_fd_locked() { return state().cgroup ? state().cgroup->procs_fd : -1; }

void disown_locked(pid_t pid) { state().owned.erase(static_cast<std::uint32_t>(pid)); }

void hold_status_locked(pid_t pid) { state().owned.insert(static_cast<std::uint32_t>(pid)); }

void forget_group_if_empty_locked(pid_t pgid) {
  const auto g = static_cast<std::uint32_t>(pgid);
  if (!state().groups.contains(g) || group_or_process_exists(g)) return;
  state().groups.erase(g);
  tell_guardian_locked('r', g);
}

std::vector<std::uint32_t> kill_tree_locked(std::uint32_t root, const std::vector<ProcEntry>& snapshot) {
  std::vector<std::uint32_t> signalled;
  const auto self = static_cast<std::uint32_t>(::getpid());
  if (root <= 1 || root == self) return signalled;
  const auto sid = static_cast<std::uint32_t>(::getsid(0));
  const JobState& s = state();

  const ProcEntry* root_entry = nullptr;
  std::map<std::uint32_t, const ProcEntry*> by_pid;
  std::set<std::uint32_t> live_groups;  // job groups that still have a member in the shell's session
  for (const ProcEntry& e : snapshot) {
    by_pid[e.pid] = &e;
    if (e.pid == root) root_entry = &e;
    if (s.groups.contains(e.pgid) && e.sid == sid) live_groups.insert(e.pgid);
  }
  // The root must be the job's: a running member of a job group, or a group leader of the job
  // that has ended (its group may still hold its children).
  const bool root_running = root_entry != nullptr && !root_entry->ended();
  if (root_running ? !live_groups.contains(root_entry->pgid) : !s.groups.contains(root)) return signalled;

  // The tree, breadth-first, through the parent ids of the snapshot.
  std::vector<std::uint32_t> tree{root};
  std::set<std::uint32_t> seen{root};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    for (const ProcEntry& e : snapshot) {
      if (e.ppid != tree[i] || e.pid == tree[i] || e.pid <= 1 || e.pid == self) continue;
      if (seen.insert(e.pid).second) tree.push_back(e.pid);
    }
  }

  std::set<std::uint32_t> groups_done;
  auto signal_group = [&](std::uint32_t g) {
    if (live_groups.contains(g) && groups_done.insert(g).second) kill_group(g);
  };
  signal_group(root_running ? root_entry->pgid : root);
  for (std::uint32_t pid : tree) {
    const auto it = by_pid.find(pid);
    const ProcEntry* e = it == by_pid.end() ? nullptr : it->second;
    if (e != nullptr) signal_group(e->pgid);
    if (e == nullptr || e->ended()) {
      if (pid == root) signalled.push_back(pid);  // nothing left to signal but its group
      continue;
    }
    kill_one(pid);
    signalled.push_back(pid);
    // A member outside the job's groups (it left its group) is remembered, so that it is reaped
    // once it has come to the shell as an orphan.
    if (!s.groups.contains(e->pgid)) state().killed[pid] = e->start_time;
  }
  return signalled;
}

}  // namespace job

void start_process_job() { (void)start_job_once(); }

bool init_process_job() { return start_job_once().get(); }

void reap_job_orphans() {
  JobState& s = state();
  std::lock_guard lock(s.mutex);
  const auto self = static_cast<std::uint32_t>(::getpid());
  const auto sid = static_cast<std::uint32_t>(::getsid(0));
  // Only an ended child of the shell can be reaped, and a look that does not reap tells whether
  // there is one at all: most calls find none and need not read the children's entries.
  siginfo_t any{};
  if (::waitid(P_ALL, 0, &any, WEXITED | WNOHANG | WNOWAIT) == 0 && any.si_pid != 0) {
    for (std::uint32_t pid : child_pids(self)) {
      if (s.owned.contains(pid)) continue;
      const std::optional<ProcEntry> e = read_proc_entry(pid);
      if (!e || e->ppid != self || !e->ended()) continue;
      const auto k = s.killed.find(pid);
      const auto t = s.tracked.find(pid);
      // Without a cgroup an ended child outside the shell's group that nobody owns may be an
      // orphan of the job that ended before a look (its environment cannot be read any more).
      const bool ours = (s.groups.contains(e->pgid) && e->sid == sid) ||
                        (k != s.killed.end() && k->second == e->start_time) ||
                        (t != s.tracked.end() && t->second == e->start_time) ||
                        (!s.cgroup && e->pgid != static_cast<std::uint32_t>(::getpgrp()));
      if (ours) ::waitpid(static_cast<pid_t>(pid), nullptr, WNOHANG);
    }
  }
  for (auto it = s.groups.begin(); it != s.groups.end();) {
    if (group_or_process_exists(*it)) {
      ++it;
      continue;
    }
    tell_guardian_locked('r', *it);
    it = s.groups.erase(it);
  }
  std::erase_if(s.killed, [](const auto& kv) {
    const std::optional<ProcEntry> e = read_proc_entry(kv.first);
    return !e || e->start_time != kv.second;
  });
  forget_ended_tracked_locked();
}

namespace {

// One look at the shell's children: reaps the adopted ones that ended and gives the ones that
// still run. Adopted here means outside the shell's own process group (where the toolkit's
// children are), not owned by a ChildProcess and not in the job (reap_job_orphans looks after
// those).
std::vector<std::uint32_t> reap_adopted_once() {
  JobState& s = state();
  std::lock_guard lock(s.mutex);
  const auto self = static_cast<std::uint32_t>(::getpid());
  const auto own_group = static_cast<std::uint32_t>(::getpgrp());
  std::vector<std::uint32_t> living;
  for (std::uint32_t pid : child_pids(self)) {
    const std::optional<ProcEntry> e = read_proc_entry(pid);
    if (!e || e->ppid != self || e->pgid == own_group || s.owned.contains(pid) || s.groups.contains(e->pgid)) continue;
    if (e->ended())
      ::waitpid(static_cast<pid_t>(pid), nullptr, WNOHANG);
    else
      living.push_back(pid);
  }
  return living;
}

std::atomic<bool> adopted_reaper_running{false};
std::atomic<bool> adopted_reaper_asked{false};

// Written by keep_reaping_adopted to make the reaper look again at once.
int adopted_reaper_wake_fd() {
  static const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return fd;
}

// Blocks until a process of the adopted ones' trees ends (one of them, or a descendant whose
// children then come to the shell) or keep_reaping_adopted is called again. Each is watched
// through a process descriptor, which becomes readable when the process ends; one that ended
// before it could be opened ends the wait at once.
void wait_for_an_adopted_end(const std::vector<std::uint32_t>& adopted) {
  // A descendant that has ended but is not yet reaped by its parent is not watched: its
  // descriptor would be readable until then.
  std::map<std::uint32_t, std::vector<std::uint32_t>> children;
  for (const ProcEntry& e : read_proc_snapshot())
    if (!e.ended()) children[e.ppid].push_back(e.pid);
  std::vector<pollfd> watched{{adopted_reaper_wake_fd(), POLLIN, 0}};
  std::vector<std::uint32_t> todo = adopted;
  bool one_ended = false;
  while (!todo.empty() && !one_ended) {
    const std::uint32_t pid = todo.back();
    todo.pop_back();
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    if (fd < 0) {
      one_ended = errno == ESRCH;
      continue;
    }
    watched.push_back({fd, POLLIN, 0});
    const auto below = children.find(pid);
    if (below != children.end()) todo.insert(todo.end(), below->second.begin(), below->second.end());
  }
  if (!one_ended)
    while (::poll(watched.data(), watched.size(), -1) < 0 && errno == EINTR) {
    }
  std::uint64_t count = 0;
  (void)!::read(watched.front().fd, &count, sizeof count);
  for (std::size_t i = 1; i < watched.size(); ++i) ::close(watched[i].fd);
}

}  // namespace

void keep_reaping_adopted() {
  adopted_reaper_asked = true;
  if (adopted_reaper_running.exchange(true)) {
    const std::uint64_t one = 1;
    (void)!::write(adopted_reaper_wake_fd(), &one, sizeof one);
    return;
  }
  start_thread("adopted-reaper", [] {
    for (;;) {
      adopted_reaper_asked = false;
      const std::vector<std::uint32_t> living = reap_adopted_once();
      if (living.empty()) {
        // Nothing left to wait for; a call that came meanwhile keeps the thread going.
        adopted_reaper_running = false;
        if (!adopted_reaper_asked || adopted_reaper_running.exchange(true)) return;
        continue;
      }
      wait_for_an_adopted_end(living);
    }
  }).detach();
}

const std::string& job_value() {
  static const std::string* value = new std::string(random_hex(16));
  return *value;
}

std::vector<std::uint32_t> end_job_strays() {
  JobState& s = state();
  std::vector<std::uint32_t> ended;
  {
    std::lock_guard lock(s.mutex);
    ended = stop_then_kill([&](const std::set<std::uint32_t>& stopped) {
      const JobMembers members = job_members_locked();
      return job_below_shell([&](const ProcEntry& e) { return stopped.contains(e.pid) || members.contains(e); });
    });
    // Whatever the cgroup still holds (nothing that lives below the shell) ends as a whole.
    if (s.cgroup) {
      for (std::uint32_t pid : job::cgroup_members(s.cgroup->dir_fd))
        if (std::find(ended.begin(), ended.end(), pid) == ended.end()) ended.push_back(pid);
      job::kill_cgroup_members(s.cgroup->dir_fd);
    }
    // Each is remembered, so that it is reaped once it has ended.
    for (std::uint32_t pid : ended)
      if (const auto e = read_proc_entry(pid)) s.killed[pid] = e->start_time;
  }
  if (!ended.empty()) reap_job_orphans();
  return ended;
}

std::vector<std::uint32_t> job_processes() {
  std::lock_guard lock(state().mutex);
  const JobMembers members = job_members_locked();
  const auto in = job_below_shell([&](const ProcEntry& e) { return members.contains(e); });
  std::vector<std::uint32_t> out(in.begin(), in.end());
  for (std::uint32_t pid : members.in_cgroup)
    if (!in.contains(pid)) out.push_back(pid);
  return out;
}

std::vector<std::uint32_t> job_cgroup_processes() {
  std::lock_guard lock(state().mutex);
  if (!state().cgroup) return {};
  return job::cgroup_members(state().cgroup->dir_fd);
}

std::optional<std::string> job_cgroup_path() {
  std::lock_guard lock(state().mutex);
  if (!state().cgroup) return std::nullopt;
  return state().cgroup->path;
}

std::set<std::uint32_t> job_groups() {
  std::lock_guard lock(state().mutex);
  return state().groups;
}

}  // namespace pk::platform
