// The system's process list as /proc shows it: who is whose parent, which process group and
// session each process is in, whether it has ended, and how much processor time and memory it uses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pk::platform {

// One process as /proc/<pid>/stat describes it.
struct ProcEntry {
  std::uint32_t pid = 0;
  std::uint32_t ppid = 0;
  std::uint32_t pgid = 0;  // process group
  std::uint32_t sid = 0;   // session
  char state = '?';        // R, S, D, Z (ended, not yet reaped), X (dead), …
  std::string comm;        // the executable's short name (at most 15 bytes)
  std::uint64_t start_time = 0;  // clock ticks after boot; with the pid it names one process for good
  std::uint64_t cpu_ticks = 0;   // user plus system time, clock ticks (clock_ticks_per_second, machine.h)
  std::uint64_t rss_pages = 0;   // resident set, pages (page_size_bytes, machine.h)
  std::optional<std::uint32_t> uid;  // the user the process runs as (its /proc entry's owner); read_proc_entry only

  // An ended process that only waits to be reaped counts as ended.
  bool ended() const { return state == 'Z' || state == 'X'; }
};

// Reads the text of /proc/<pid>/stat; nothing when it is malformed.
std::optional<ProcEntry> parse_proc_stat(std::string_view text);

// The entry of one process; nothing when it does not exist (any more).
std::optional<ProcEntry> read_proc_entry(std::uint32_t pid);

// Whether the environment the process was started with holds exactly this "NAME=value" entry;
// false when it cannot be read (another user's process, an ended one).
bool process_environment_has(std::uint32_t pid, std::string_view entry);

// Whether one of the process's descriptors is the socket with this inode ("socket:[<inode>]");
// nothing when its descriptors cannot be read (another user's process, one that has ended).
std::optional<bool> process_holds_socket(std::uint32_t pid, std::uint64_t inode);

// The children of a process (of all its threads), as the kernel lists them; empty when it has
// none or does not exist (any more).
std::vector<std::uint32_t> child_pids(std::uint32_t pid);

// Every process of the system, in the order /proc lists them. Processes that vanish while the
// list is read are left out.
std::vector<ProcEntry> read_proc_snapshot();

}  // namespace pk::platform
