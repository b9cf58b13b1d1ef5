#include "platform/pipe_read.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/error_text.h"
#include "platform/process.h"

namespace pk::platform {

namespace {

constexpr std::size_t kChunk = 65536;
// After a stop request: at most this many reads of what is waiting, so a writer that never stops
// cannot keep the reader going.
constexpr int kDrainReads = 64;

enum class ReadResult { kData, kEnd, kWouldBlock, kFailed };

ReadResult read_chunk(int fd, PipeBytes& out) {
  char buf[kChunk];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.bytes.append(buf, static_cast<std::size_t>(n));
      return ReadResult::kData;
    }
    if (n == 0) {
      out.complete = true;
      return ReadResult::kEnd;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return ReadResult::kWouldBlock;
    out.error = error_text(errno);
    return ReadResult::kFailed;
  }
}

// Takes what is waiting in the pipe without blocking.
void drain(int fd, PipeBytes& out) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return;
  for (int i = 0; i < kDrainReads; ++i)
    if (read_chunk(fd, out) != ReadResult::kData) break;
}

}  // namespace

ReadStop::ReadStop() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void ReadStop::request() {
  requested_.store(true);
  if (wake_) {
    const std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }
}

PipeBytes read_pipe_to_end(int fd, const ReadStop& stop, std::size_t max_bytes) {
  PipeBytes out;
  // Past the limit the reader gives up: what came is dropped and the reason told.
  const auto over_limit = [&] {
    if (out.bytes.size() <= max_bytes) return false;
    out.bytes.clear();
    out.error = kLargerThanTheLimit;
    return true;
  };
  for (;;) {
    if (stop.requested()) {
      drain(fd, out);
      over_limit();
      return out;
    }
    pollfd p[2] = {{fd, POLLIN, 0}, {stop.wake_fd(), POLLIN, 0}};
    // Without a wake descriptor the request is seen at the next turn of a short poll.
    const int n = ::poll(p, 2, stop.wake_fd() >= 0 ? -1 : 50);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.error = error_text(errno);
      return out;
    }
    if (p[0].revents != 0) {
      const ReadResult r = read_chunk(fd, out);
      if (over_limit() || r == ReadResult::kEnd || r == ReadResult::kFailed) return out;
    }
  }
}

PipeBytes read_pipe_some(int fd, std::size_t max, const ReadStop& stop) {
  PipeBytes out;
  if (max == 0) return out;
  for (;;) {
    const bool stopping = stop.requested();
    pollfd p[2] = {{fd, POLLIN, 0}, {stop.wake_fd(), POLLIN, 0}};
    // After a stop only what is already waiting counts: the wait takes no time.
    const int n = ::poll(p, stopping ? 1 : 2, stopping ? 0 : (stop.wake_fd() >= 0 ? -1 : 50));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.error = error_text(errno);
      return out;
    }
    if (p[0].revents == 0) {
      if (stopping) return out;
      continue;
    }
    out.bytes.resize(max);
    for (;;) {
      const ssize_t got = ::read(fd, out.bytes.data(), max);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        out.error = error_text(errno);
        out.bytes.clear();
      } else {
        out.bytes.resize(static_cast<std::size_t>(got));
        out.complete = got == 0;
      }
      return out;
    }
  }
}

}  // namespace pk::platform
