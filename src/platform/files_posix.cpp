#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/error_text.h"

namespace pk::platform {

namespace {


// One write request for the whole text (the log relies on lines landing whole).
std::expected<void, std::string> write_once(const UniqueFd& fd, std::string_view bytes) {
  if (bytes.empty()) return {};
  ssize_t n;
  do {
    n = ::write(fd.get(), bytes.data(), bytes.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::unexpected(error_text(errno));
  if (n != static_cast<ssize_t>(bytes.size())) return std::unexpected(error_text(EIO));
  return {};
}

std::expected<void, std::string> open_and_write_once(const std::filesystem::path& path, int flags,
                                                     std::string_view bytes) {
  const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, kPrivateFileMode));
  if (!fd) return std::unexpected(error_text(errno));
  return write_once(fd, bytes);
}

// Closes the descriptor and gives the error of the failed step, or of the close itself.
std::expected<void, std::string> close_after(int fd, bool ok) {
  const int saved = errno;
  const bool closed = ::close(fd) == 0;
  if (!ok) return std::unexpected(error_text(saved));
  if (!closed) return std::unexpected(error_text(errno));
  return {};
}

}  // namespace

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::expected<UniqueFd, std::string> open_for_append(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(error_text(errno));
  return fd;
}

std::expected<UniqueFd, std::string> duplicate_descriptor(const UniqueFd& fd) {
  UniqueFd copy(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!copy) return std::unexpected(error_text(errno));
  return copy;
}

std::expected<void, std::string> remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return std::unexpected(error_text(errno));
  return {};
}

std::expected<void, std::string> append_to_file(const std::filesystem::path& path, std::string_view bytes) {
  return open_and_write_once(path, O_APPEND, bytes);
}

std::expected<void, std::string> overwrite_file(const std::filesystem::path& path, std::string_view bytes) {
  return open_and_write_once(path, O_TRUNC, bytes);
}

namespace {

// The whole content of a file, or the errno of the failed call.
std::expected<std::string, int> read_all_bytes(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  std::string out;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int saved = errno;
      ::close(fd);
      return std::unexpected(saved);
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
  auto bytes = read_all_bytes(path);
  if (!bytes) return std::unexpected(error_text(bytes.error()));
  return std::move(*bytes);
}

std::expected<std::optional<std::string>, std::string> read_file_if_present(const std::filesystem::path& path) {
  auto bytes = read_all_bytes(path);
  if (bytes) return std::optional<std::string>(std::move(*bytes));
  if (bytes.error() == ENOENT) return std::optional<std::string>();
  return std::unexpected(error_text(bytes.error()));
}

std::expected<std::string, std::string> read_data_file(const std::filesystem::path& path, std::size_t max_bytes) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::unexpected(error_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(error_text(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected("not a regular file");
  std::string out;
  char buffer[65536];
  // One byte past the limit tells a file that is too large (it may grow while it is read).
  while (out.size() <= max_bytes) {
    const std::size_t want = std::min(sizeof buffer, max_bytes + 1 - out.size());
    const ssize_t n = ::read(fd.get(), buffer, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(error_text(errno));
    if (n == 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return std::unexpected("larger than the limit");
}

std::filesystem::path temporary_sibling(const std::filesystem::path& target) {
  std::filesystem::path sibling = target;
  sibling += ".tmp";
  return sibling;
}

namespace {

// Removes the entry `name` of the folder open as parent_fd: a file, a link (never what it points
// to) or anything else is unlinked; a folder is emptied the same way through descriptors opened
// without following links, so a link swapped in for a folder is removed, never entered. Returns
// 0 or the errno of the first step that failed; a missing entry counts as removed.
int remove_tree_at(int parent_fd, const char* name, int depth) {
  if (::unlinkat(parent_fd, name, 0) == 0 || errno == ENOENT) return 0;
  if (errno != EISDIR) return errno;  // what Linux answers for a folder
  if (depth > 64) return ELOOP;
  const int fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  std::vector<std::string> entries;
  if (const int listed = ::fcntl(fd, F_DUPFD_CLOEXEC, 0); listed >= 0) {
    if (DIR* dir = ::fdopendir(listed)) {
      while (const dirent* d = ::readdir(dir))
        if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0) entries.emplace_back(d->d_name);
      ::closedir(dir);
    } else {
      ::close(listed);
    }
  }
  int error = 0;
  for (const std::string& entry : entries)
    if (const int e = remove_tree_at(fd, entry.c_str(), depth + 1); e != 0 && error == 0) error = e;
  ::close(fd);
  if (::unlinkat(parent_fd, name, AT_REMOVEDIR) != 0 && errno != ENOENT && error == 0) error = errno;
  return error;
}

}  // namespace

std::expected<void, std::string> remove_tree(const std::filesystem::path& path) {
  const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") return std::unexpected(error_text(EINVAL));
  const int parent_fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent_fd < 0) return std::unexpected(error_text(errno));
  const int error = remove_tree_at(parent_fd, name.c_str(), 0);
  ::close(parent_fd);
  if (error != 0) return std::unexpected(error_text(error));
  return {};
}

std::expected<void, std::string> save_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                                      unsigned mode, FileFlush flush) {
  const std::filesystem::path temporary = temporary_sibling(target);
  // The sibling is always a new file: whatever stands there (one an earlier run left, a link, a
  // folder, a named pipe) is removed first, without following it, so no save writes through a
  // link or into another file that shares the name, and nothing there blocks the save for good.
  int fd = -1;
  for (int attempt = 0; attempt < 3 && fd < 0; ++attempt) {
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) break;
    if (errno != EEXIST) return std::unexpected(error_text(errno));
    if (auto cleared = remove_tree(temporary); !cleared) return std::unexpected(cleared.error());
  }
  if (fd < 0) return std::unexpected(error_text(EEXIST));
  // The umask may have taken bits off the mode given to open.
  const bool written = ::fchmod(fd, static_cast<mode_t>(mode)) == 0 && write_all(fd, bytes) &&
                       (flush == FileFlush::kNone || ::fsync(fd) == 0);
  auto saved = close_after(fd, written);
  if (saved && ::rename(temporary.c_str(), target.c_str()) != 0) saved = std::unexpected(error_text(errno));
  if (!saved) (void)::unlink(temporary.c_str());
  return saved;
}

std::expected<void, std::string> copy_regular_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  // O_NONBLOCK keeps the open of a named pipe from waiting for a writer; it is refused below.
  const int in = ::open(from.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return std::unexpected(error_text(errno));
  struct stat st {};
  if (::fstat(in, &st) != 0) {
    const int saved = errno;
    ::close(in);
    return std::unexpected(error_text(saved));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(in);
    return std::unexpected(error_text(S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
  }
  const int out = ::open(to.c_str(), O_WRONLY | O_TRUNC | O_CREAT | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) {
    const int saved = errno;
    ::close(in);
    return std::unexpected(error_text(saved));
  }
  bool ok = true;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    if (!write_all(out, std::string_view(buffer, static_cast<std::size_t>(n)))) {
      ok = false;
      break;
    }
  }
  const int saved = errno;
  ::close(in);
  errno = saved;
  if (auto closed = close_after(out, ok); !closed) return closed;
  // An existing target keeps its old permission bits through O_TRUNC; give it the source's.
  if (::chmod(to.c_str(), st.st_mode & 07777) != 0) return std::unexpected(error_text(errno));
  return {};
}

std::expected<FileTimes, std::string> file_times(const std::filesystem::path& path) {
  struct statx st {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_MTIME, &st) != 0)
    return std::unexpected(error_text(errno));
  const auto ns = [](const struct statx_timestamp& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
  };
  FileTimes times;
  if ((st.stx_mask & STATX_BTIME) != 0) times.created_ns = ns(st.stx_btime);
  times.modified_ns = ns(st.stx_mtime);
  return times;
}

bool folder_allows_programs(const std::filesystem::path& folder) {
  struct statvfs fs{};
  return ::statvfs(folder.c_str(), &fs) == 0 && (fs.f_flag & ST_NOEXEC) == 0;
}

std::expected<UniqueFd, std::string> create_program_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
  if (!fd) return std::unexpected(error_text(errno));
  // The umask may have taken bits off the mode given to open.
  if (::fchmod(fd.get(), 0700) != 0) return std::unexpected(error_text(errno));
  return fd;
}

std::expected<void, std::string> sync_and_close(UniqueFd fd) {
  const bool synced = ::fsync(fd.get()) == 0;
  return close_after(fd.release(), synced);
}

std::expected<void, std::string> read_file_in_pieces(const std::filesystem::path& path, std::size_t piece_bytes,
                                                     const std::function<void(std::string_view)>& on_piece) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::unexpected(error_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(error_text(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected("not a regular file");
  std::string buffer(piece_bytes, '\0');
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(error_text(errno));
    if (n == 0) return {};
    on_piece(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
}

}  // namespace pk::platform
