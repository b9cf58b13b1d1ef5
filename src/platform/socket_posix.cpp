/*
 * Thin wrappers over the POSIX socket, poll and pipe calls: they open listeners and loopback
 * connections, move bytes, and wait with bounds on time. System failures come back as values, so
 * errno is turned into text or a flag before another call can overwrite it. The exchange function
 * builds on the timed connect, the time-out setter and the single-step read and write, while the
 * gathered write does its own sending and polling. A descriptor's blocking mode changes what a
 * result means: "no progress" is a time-out on a blocking socket but an ordinary answer on a
 * non-blocking one. A wake pipe's read end can serve as the cancel descriptor of a gathered write
 * or as an item to wait on.
 */
#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/error_text.h"

namespace pk::platform {

std::expected<Listener, std::string> listen_tcp(std::string_view host_port) {
  // Splitting at the last colon lets an IPv6 host keep its own: "::1:8080" gives host "::1" and
  // port "8080".
  const auto colon = host_port.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected("invalid socket address");
  const std::string host(host_port.substr(0, colon));
  const std::string port(host_port.substr(colon + 1));

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0)
    return std::unexpected(std::string(::gai_strerror(rc)));

  std::string last_error = "no address to bind";
  Socket bound;
  // Tries the resolved addresses in order and keeps the first that both binds and listens. A
  // failed candidate is closed when s leaves scope, and only the last failure's text is reported.
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    Socket s(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
    if (!s.valid()) {
      last_error = error_text(errno);
      continue;
    }
    const int one = 1;
    ::setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(s.fd(), ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(s.fd(), SOMAXCONN) != 0) {
      last_error = error_text(errno);
      continue;
    }
    bound = std::move(s);
    break;
  }
  ::freeaddrinfo(found);
  if (!bound.valid()) return std::unexpected(last_error);

  // Port 0 in the request lets the system choose, so the real port has to be asked for after
  // binding. sockaddr_storage is large enough for either address family.
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(bound.fd(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return std::unexpected(error_text(errno));
  Listener listener;
  if (addr.ss_family == AF_INET)
    listener.port = ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  else if (addr.ss_family == AF_INET6)
    listener.port = ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  listener.socket = std::move(bound);
  return listener;
}

Socket accept_connection(const Socket& listener, bool* out_of_descriptors) {
  int fd;
  do {
    fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  // errno means something only after a failure, so fd < 0 is tested first, and this must run
  // before any call that could change errno.
  if (out_of_descriptors) *out_of_descriptors = fd < 0 && (errno == EMFILE || errno == ENFILE);
  return Socket(fd);
}

UniqueFd reserve_descriptor() { return UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)); }

bool drop_waiting_connection(const Socket& listener, UniqueFd& reserve) {
  // An earlier call may have failed to take the reserve back, so it is tried again before giving
  // up.
  if (!reserve.valid()) reserve = reserve_descriptor();
  if (!reserve.valid()) return false;
  // Closing the reserve frees the one descriptor that accept needs. The accepted connection must
  // in turn be closed before the reserve is reopened, or there would again be no descriptor left
  // for it.
  reserve.reset();
  Socket dropped = accept_connection(listener);
  dropped.reset();
  reserve = reserve_descriptor();
  return reserve.valid();
}

std::expected<Socket, std::string> connect_loopback(std::uint16_t port) {
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) return std::unexpected(error_text(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc;
  do {
    rc = ::connect(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(error_text(errno));
  return s;
}

std::expected<Socket, std::string> connect_loopback_within(std::uint16_t port, std::chrono::milliseconds timeout) {
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s.valid()) return std::unexpected(error_text(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A non-blocking connect usually reports EINPROGRESS and finishes in the background. An
  // immediate success skips the wait, and another error is final.
  if (::connect(s.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return std::unexpected(error_text(errno));
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // The remaining time is worked out afresh on each pass, so an interrupted poll does not
      // extend the wait. The cast truncates: 0.4 ms left becomes 0 and counts as timed out.
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::unexpected(error_text(ETIMEDOUT));
      pollfd p{s.fd(), POLLOUT, 0};
      const int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(error_text(errno));
      if (n == 0) continue;  // the deadline is checked above
      // A socket turns writable when the connect ends either way, so SO_ERROR has to be read to
      // tell success (0) from a refusal.
      int error = 0;
      socklen_t len = sizeof error;
      if (::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &error, &len) != 0) return std::unexpected(error_text(errno));
      if (error != 0) return std::unexpected(error_text(error));
      break;
    }
  }
  if (!set_blocking(s, true)) return std::unexpected(error_text(errno));
  return s;
}

std::expected<std::string, ExchangeError> exchange_with_loopback(std::uint16_t port, std::string_view request,
                                                                 const ExchangeLimits& limits) {
  // Taken before connecting, so time spent on the connection counts against the total. With a 500
  // ms connect limit and a 400 ms total, the connect gets 400 ms.
  const auto deadline = std::chrono::steady_clock::now() + limits.total_timeout;
  auto s = connect_loopback_within(port, std::min(limits.connect_timeout, limits.total_timeout));
  if (!s) return std::unexpected(ExchangeError{false, s.error()});
  if (!set_io_timeout(*s, limits.io_timeout)) return std::unexpected(ExchangeError{true, error_text(errno)});
  while (!request.empty()) {
    auto n = write_some(*s, request);
    if (!n) return std::unexpected(ExchangeError{false, n.error()});
    // The socket is blocking and the request is not empty here, so 0 bytes written means the send
    // time-out set above ran out.
    if (*n == 0) return std::unexpected(ExchangeError{false, "timed out"});
    request.remove_prefix(*n);
  }
  std::string answer;
  char buffer[16 * 1024];
  for (;;) {
    // Each wait is bounded by the read time-out and by what is left of the whole exchange, so a
    // peer that sends a byte now and then cannot hold the caller past the total.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected(ExchangeError{false, "timed out"});
    pollfd p{s->fd(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min(left, limits.io_timeout).count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return std::unexpected(ExchangeError{false, error_text(errno)});
    if (ready == 0) return std::unexpected(ExchangeError{false, "timed out"});
    const ReadResult r = read_some(*s, buffer, sizeof buffer);
    if (r.failed) return std::unexpected(ExchangeError{false, r.error});
    // The peer's close is the only successful end; an answer cut short by a limit or an error is
    // discarded.
    if (r.count == 0) return answer;
    // The answer never grows past max_bytes, so the subtraction cannot wrap below zero. With a
    // limit of 64 and 60 bytes held, 4 more are accepted and 5 fail before they are appended.
    if (r.count > limits.max_bytes - answer.size())
      return std::unexpected(
          ExchangeError{false, "the answer is larger than " + std::to_string(limits.max_bytes) + " bytes"});
    answer.append(buffer, r.count);
  }
}

bool set_blocking(const Socket& s, bool blocking) {
  const int flags = ::fcntl(s.fd(), F_GETFL);
  if (flags < 0) return false;
  // Only O_NONBLOCK changes; the other status flags are read first and written back as they were.
  const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  return ::fcntl(s.fd(), F_SETFL, wanted) == 0;
}

bool set_io_timeout(const Socket& s, std::chrono::milliseconds timeout) {
  timeval tv{};
  // timeval wants whole seconds and the rest in microseconds: 1500 ms becomes 1 s and 500000 us.
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  return ::setsockopt(s.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 &&
         ::setsockopt(s.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

bool set_no_delay(const Socket& s) {
  const int one = 1;
  return ::setsockopt(s.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0;
}

bool set_send_buffer(const Socket& s, std::size_t bytes) {
  // The option takes an int, so the size is capped at 2^30 before the cast to keep it from turning
  // negative.
  const int size = static_cast<int>(std::min<std::size_t>(bytes, 1u << 30));
  return ::setsockopt(s.fd(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size) == 0;
}

// Retries when a signal interrupts the call, then sorts the outcome into the result's cases.
// Capacity must be above 0, since a zero-length read would look like the end of the stream.
ReadResult read_some(const Socket& s, char* buffer, std::size_t capacity) {
  ReadResult r;
  ssize_t n;
  do {
    n = ::recv(s.fd(), buffer, capacity, 0);
  } while (n < 0 && errno == EINTR);
  if (n >= 0) {
    r.count = static_cast<std::size_t>(n);
  } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
    // On a blocking socket this is the SO_RCVTIMEO time-out, which is a failure for the caller.
    const int flags = ::fcntl(s.fd(), F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK) != 0) {
      r.would_block = true;
    } else {
      r.failed = true;
      r.error = "timed out";
    }
  } else {
    r.failed = true;
    r.error = error_text(errno);
  }
  return r;
}

std::expected<std::size_t, std::string> write_some(const Socket& s, std::string_view bytes) {
  ssize_t n;
  do {
    n = ::send(s.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n >= 0) return static_cast<std::size_t>(n);
  // Covers both a full non-blocking socket and an expired send time-out on a blocking one; the
  // caller must know the mode to tell them apart.
  if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
  return std::unexpected(error_text(errno));
}

bool write_all(const Socket& s, std::string_view bytes) {
  while (!bytes.empty()) {
    auto n = write_some(s, bytes);
    // Stopping on 0 keeps a full non-blocking socket from spinning here. Bytes sent by earlier
    // passes stay sent.
    if (!n || *n == 0) return false;
    bytes.remove_prefix(*n);
  }
  return true;
}

bool write_all_within(const Socket& s, std::span<const std::string_view> pieces, const WriteLimits& limits) {
  constexpr std::size_t kGather = 8;
  std::size_t next = 0, offset = 0;  // the first piece not yet written whole, and how far it is
  for (;;) {
    // Steps over finished and empty pieces, several in a row if need be, so the gathered write
    // below has at least one byte to send.
    while (next < pieces.size() && offset == pieces[next].size()) {
      ++next;
      offset = 0;
    }
    if (next == pieces.size()) return true;
    iovec iov[kGather];
    std::size_t count = 0;
    for (std::size_t i = next; i < pieces.size() && count < kGather; ++i) {
      // Only the first gathered piece can be partly sent; those after it start at their beginning.
      const std::size_t skip = i == next ? offset : 0;
      iov[count++] = {const_cast<char*>(pieces[i].data()) + skip, pieces[i].size() - skip};
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    // MSG_DONTWAIT makes just this call non-blocking, so all waiting happens in the poll below,
    // where the limits and the cancel descriptor apply.
    const ssize_t n = ::sendmsg(s.fd(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      // Spreads the count over the pieces. With "head ", "" and a large piece, 9 bytes finish the
      // first (5), pass the empty one with a step of 0 and leave offset 4 in the third, where the
      // next send resumes.
      for (auto left = static_cast<std::size_t>(n); left > 0;) {
        const std::size_t step = std::min(left, pieces[next].size() - offset);
        offset += step;
        left -= step;
        if (offset == pieces[next].size()) {
          ++next;
          offset = 0;
        }
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // n == 0 is tested first because errno is set only when n is negative.
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;

    // The socket's buffer is full: wait for room, the cancel descriptor or the end of the time.
    const auto now = std::chrono::steady_clock::now();
    if (now >= limits.deadline) return false;
    // The shortest bound wins. Rounding up turns 0.4 ms into 1 ms, so poll does not return at once
    // with time still left, and the last bound keeps the value within poll's int. The idle time
    // starts anew with each wait, but the deadline stays fixed.
    const auto wait = std::min({limits.idle_timeout,
                                std::chrono::ceil<std::chrono::milliseconds>(limits.deadline - now),
                                std::chrono::milliseconds(1 << 30)});
    pollfd fds[2] = {{s.fd(), POLLOUT, 0}, {limits.cancel_fd, POLLIN, 0}};  // a negative fd is skipped
    const int rc = ::poll(fds, 2, static_cast<int>(wait.count()));
    if (rc < 0 && errno == EINTR) continue;
    // Cancelling wins even if the socket has room at the same moment. An error on the socket
    // itself is not examined here: the next sendmsg reports it.
    if (rc <= 0 || fds[1].revents != 0) return false;
  }
}

void shutdown_write(const Socket& s) { ::shutdown(s.fd(), SHUT_WR); }

std::expected<WakePipe, std::string> make_wake_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return std::unexpected(error_text(errno));
  return WakePipe{Socket(fds[0]), Socket(fds[1])};
}

void signal_wake_pipe(const WakePipe& pipe) {
  const char byte = 1;
  ssize_t n = ::write(pipe.write_end.fd(), &byte, 1);
  (void)n;  // a full pipe already wakes the reader
}

// Reads until the pipe is empty, so many signals collapse into one wake-up. The loop relies on the
// read end being non-blocking: the read that finds nothing fails and ends it.
void drain_wake_pipe(const WakePipe& pipe) {
  char buf[64];
  while (::read(pipe.read_end.fd(), buf, sizeof buf) > 0) {
  }
}

void wait_for_events(std::vector<PollItem>& items, std::chrono::milliseconds timeout) {
  std::vector<pollfd> fds(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    fds[i].fd = items[i].fd;
    fds[i].events = static_cast<short>((items[i].want_read ? POLLIN : 0) | (items[i].want_write ? POLLOUT : 0));
  }
  // A negative time-out becomes poll's -1, which waits without limit; 0 only checks and returns.
  // Long ones are capped to fit an int.
  const int ms = timeout.count() < 0 ? -1 : static_cast<int>(std::min<long long>(timeout.count(), 1 << 30));
  int rc;
  do {
    rc = ::poll(fds.data(), fds.size(), ms);
  } while (rc < 0 && errno == EINTR);
  // After a time-out or a failed poll, no item is ready. A nonzero revents is enough because poll
  // reports hang-ups and errors even when they were not asked for.
  for (std::size_t i = 0; i < items.size(); ++i) items[i].ready = rc > 0 && fds[i].revents != 0;
}

}  // namespace pk::platform
