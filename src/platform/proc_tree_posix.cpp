/*
 * Answers questions about processes by reading /proc afresh on each call, with no state kept in
 * between. The stat text of one process goes through read_small_file to parse_proc_stat, which
 * takes it apart field by field with next_field; read_proc_snapshot does this for each numeric
 * name in /proc. The environment, socket and child queries read other entries below the process's
 * folder. A process can end between two reads, so a failed read is an ordinary result and not an
 * error to report.
 */
#include "platform/proc_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>

#include "platform/files.h"
#include "platform/whole_number.h"

namespace pk::platform {

namespace {

// Splits off the next blank-separated field.
std::string_view next_field(std::string_view& rest) {
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  // Without a further blank the field is the whole remainder and rest becomes empty. "S 1 42"
  // gives "S" and leaves " 1 42". An empty field means the text has run out, which parse_proc_stat
  // treats as malformed.
  const auto end = rest.find(' ');
  std::string_view field = rest.substr(0, end);
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  return field;
}

// False for an empty file as well as for one that cannot be read; callers cannot tell the two
// apart.
bool read_small_file(const std::string& path, std::string& out) {
  auto text = read_file(path);
  out = text ? std::move(*text) : std::string();
  return !out.empty();
}

}  // namespace

std::optional<ProcEntry> parse_proc_stat(std::string_view text) {
  // "pid (comm) state ppid pgrp session tty_nr tpgid flags minflt cminflt majflt cmajflt utime
  // stime cutime cstime priority nice num_threads itrealvalue starttime vsize rss …"; comm may hold blanks
  // and parentheses, so it ends at the last ')'.
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  ProcEntry e;
  std::string_view head = text.substr(0, open);
  if (!parse_whole_number(next_field(head), e.pid)) return std::nullopt;
  // In "42 (a) b) S 1" the parentheses are at 3 and 8, so this takes 8 - 3 - 1 = 4 characters: "a)
  // b".
  e.comm = std::string(text.substr(open + 1, close - open - 1));
  std::string_view rest = text.substr(close + 1);
  const std::string_view state = next_field(rest);
  // The state is a single letter; anything longer or missing means the fields do not line up.
  if (state.size() != 1) return std::nullopt;
  e.state = state[0];
  if (!parse_whole_number(next_field(rest), e.ppid)) return std::nullopt;
  if (!parse_whole_number(next_field(rest), e.pgid)) return std::nullopt;
  if (!parse_whole_number(next_field(rest), e.sid)) return std::nullopt;
  // Fields 7 to 13 are not needed; 14 and 15 are the user and system times.
  for (int i = 7; i <= 13; ++i)
    if (next_field(rest).empty()) return std::nullopt;
  std::uint64_t utime = 0, stime = 0;
  if (!parse_whole_number(next_field(rest), utime) || !parse_whole_number(next_field(rest), stime)) return std::nullopt;
  e.cpu_ticks = utime + stime;
  // Fields 16 to 21 are not needed; 22 is the start time, 23 the virtual size, 24 the resident set
  // (a signed count, never negative in practice).
  for (int i = 16; i <= 21; ++i)
    if (next_field(rest).empty()) return std::nullopt;
  if (!parse_whole_number(next_field(rest), e.start_time)) return std::nullopt;
  // The virtual size is not kept, but it must be present, or the resident set would be read from
  // the wrong place.
  if (next_field(rest).empty()) return std::nullopt;
  std::int64_t rss = 0;
  if (!parse_whole_number(next_field(rest), rss)) return std::nullopt;
  // A negative count cast to unsigned would turn into an enormous size, so it becomes 0.
  e.rss_pages = rss < 0 ? 0 : static_cast<std::uint64_t>(rss);
  return e;
}

std::optional<ProcEntry> read_proc_entry(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  std::string text;
  const std::string dir = "/proc/" + std::to_string(pid);
  if (!read_small_file(dir + "/stat", text)) return std::nullopt;
  std::optional<ProcEntry> entry = parse_proc_stat(text);
  // The process may have ended since its stat text was read. The entry is then still returned,
  // with uid left empty.
  if (struct stat st {}; entry && ::stat(dir.c_str(), &st) == 0) entry->uid = st.st_uid;
  return entry;
}

bool process_environment_has(std::uint32_t pid, std::string_view entry) {
  if (pid == 0) return false;
  std::string text;
  if (!read_small_file("/proc/" + std::to_string(pid) + "/environ", text)) return false;
  for (std::string_view rest = text; !rest.empty();) {
    const auto end = rest.find('\0');
    // Entries are separated by NUL bytes and compared whole, so "A=1" matches neither "A=12" nor
    // "BA=1". A last entry without a NUL is compared too, before the loop ends.
    if (rest.substr(0, end) == entry) return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

std::optional<bool> process_holds_socket(std::uint32_t pid, std::uint64_t inode) {
  if (pid == 0) return std::nullopt;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(fds.c_str());
  if (dir == nullptr) return std::nullopt;
  const std::string want = "socket:[" + std::to_string(inode) + "]";
  bool held = false;
  // The longest text wanted is 8 + 20 + 1 = 29 bytes, for a 20-digit inode. A longer link target
  // is cut off at 64 and cannot match by accident.
  char target[64];
  while (const dirent* d = ::readdir(dir)) {
    if (d->d_name[0] == '.') continue;
    // readlinkat adds no terminating NUL, so the comparison relies on the returned length. A
    // descriptor closed in the meantime gives -1 and is skipped.
    const ssize_t n = ::readlinkat(::dirfd(dir), d->d_name, target, sizeof target);
    if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)) == want) {
      held = true;
      break;
    }
  }
  ::closedir(dir);
  return held;
}

std::vector<std::uint32_t> child_pids(std::uint32_t pid) {
  std::vector<std::uint32_t> out;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (dir == nullptr) return out;
  while (const dirent* d = ::readdir(dir)) {
    if (d->d_name[0] == '.') continue;
    std::string text;
    // Each thread has its own list of children. A thread that has ended or has none is skipped,
    // and the others still count.
    if (!read_small_file(tasks + "/" + d->d_name + "/children", text)) continue;
    // "12 15 " gives 12 and 15. Blanks are dropped after each number so that a trailing one ends
    // the loop instead of yielding an empty field.
    for (std::string_view rest = text; !rest.empty();) {
      std::uint32_t child = 0;
      if (parse_whole_number(next_field(rest), child)) out.push_back(child);
      while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    }
  }
  ::closedir(dir);
  return out;
}

std::vector<ProcEntry> read_proc_snapshot() {
  std::vector<ProcEntry> out;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return out;
  while (const dirent* d = ::readdir(dir)) {
    std::uint32_t pid = 0;
    // /proc also holds names such as "self" and "meminfo"; only whole numbers above 0 are
    // processes.
    if (!parse_whole_number(std::string_view(d->d_name), pid) || pid == 0) continue;
    // Entries are read one after another, so the list is not one instant: a parent named in one
    // entry may be absent from the result.
    if (auto e = read_proc_entry(pid)) out.push_back(std::move(*e));
  }
  ::closedir(dir);
  return out;
}

}  // namespace pk::platform
