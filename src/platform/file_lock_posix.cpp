#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/error_text.h"
#include "platform/files.h"

namespace pk::platform {

namespace {

std::string read_all(int fd) {
  std::string out;
  char buf[256];
  ssize_t n;
  while (out.size() < 4096 && ((n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(out.size()))) > 0 ||
                               (n < 0 && errno == EINTR)))
    if (n > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

}  // namespace

std::expected<UniqueFd, FileLockError> lock_file_exclusive(const std::filesystem::path& path, std::string_view note) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return std::unexpected(FileLockError{false, error_text(errno)});
  int r;
  do {
    r = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    const int err = errno;
    const bool held = err == EWOULDBLOCK;
    return std::unexpected(FileLockError{held, error_text(err), held ? read_all(fd.get()) : std::string()});
  }
  // The note is only informative: a failure to write it leaves the lock held.
  // Nothing has moved the file position yet: the note starts at the beginning.
  if (::ftruncate(fd.get(), 0) == 0) (void)write_all(fd.get(), note);
  return fd;
}

}  // namespace pk::platform
