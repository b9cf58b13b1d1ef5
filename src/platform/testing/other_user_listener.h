// For tests: a listener on the port in a forked process that is none of the job's, as another
// program on the same machine would bind the back end's port: by default another user's (nobody,
// 65534; only when the test runs as root: else available() is false and the test skips), or this
// user's own. It listens on 127.0.0.1 unless given another local address (IPv4 or IPv6, such as
// "::ffff:0.0.0.0", the IPv4 wildcard in an IPv6 socket's form), with IPV6_V6ONLY on or off. It
// counts the bytes each connection sends it, so a test can tell that nothing (no token) reached it.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace pk::platform {

// Where such a listener binds: a local address and, for IPv6, IPV6_V6ONLY.
struct ListenAddress {
  const char* text = "127.0.0.1";
  bool v6_only = false;
};

class OtherUserListener {
 public:
  static constexpr uid_t kOtherUid = 65534;

  enum class Owner { other_user, this_user };

  explicit OtherUserListener(std::uint16_t port, Owner owner = Owner::other_user, ListenAddress at = {}) {
    if (owner == Owner::other_user && ::geteuid() != 0) return;
    // Made before the fork: the child makes only system calls.
    sockaddr_storage address{};
    socklen_t length = 0;
    if (!make_address(at.text, port, address, length)) return;
    int ready[2], seen[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    if (::pipe2(seen, O_CLOEXEC | O_NONBLOCK) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) serve(address, length, at.v6_only, owner == Owner::other_user, ready[1], seen[1]);  // never returns
    ::close(ready[1]);
    ::close(seen[1]);
    seen_ = seen[0];
    char ok = 0;
    available_ = pid_ > 0 && ::read(ready[0], &ok, 1) == 1 && ok == 'y';
    ::close(ready[0]);
  }
  ~OtherUserListener() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (seen_ >= 0) ::close(seen_);
  }
  OtherUserListener(const OtherUserListener&) = delete;
  OtherUserListener& operator=(const OtherUserListener&) = delete;

  bool available() const { return available_; }

  // The bytes the listener has received so far, over all connections.
  std::size_t bytes_received() {
    unsigned char chunk[256];
    for (;;) {
      const ssize_t n = ::read(seen_, chunk, sizeof chunk);
      if (n <= 0) break;
      received_ += static_cast<std::size_t>(n);
    }
    return received_;
  }

 private:
  static bool make_address(const char* text, std::uint16_t port, sockaddr_storage& out, socklen_t& length) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
    if (::inet_pton(AF_INET, text, &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      v4->sin_port = htons(port);
      length = sizeof *v4;
      return true;
    }
    if (::inet_pton(AF_INET6, text, &v6->sin6_addr) == 1) {
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(port);
      length = sizeof *v6;
      return true;
    }
    return false;
  }

  // The child: only system calls after the fork. Binds (as the other user when asked), then for
  // every byte a connection sends writes one byte to `seen`; answers nothing.
  [[noreturn]] static void serve(const sockaddr_storage& addr, socklen_t length, bool v6_only, bool other_user,
                                 int ready, int seen) {
    // Keeps none of the test process's descriptors, as another program would not: a copy of a
    // pipe's write end held here (one a spawn of the test's was waiting on as this fork was made)
    // would keep that pipe's reader waiting for good.
    const auto low = static_cast<unsigned>(std::min(ready, seen));
    const auto high = static_cast<unsigned>(std::max(ready, seen));
    if (low > 3) ::close_range(3, low - 1, 0);
    if (high > low + 1) ::close_range(low + 1, high - 1, 0);
    ::close_range(high + 1, ~0u, 0);
    char no = 'n';
    if (other_user && (::setgid(kOtherUid) != 0 || ::setuid(kOtherUid) != 0)) {
      (void)!::write(ready, &no, 1);
      _exit(1);
    }
    const int s = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1, v6_only_flag = v6_only ? 1 : 0;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (addr.ss_family == AF_INET6) ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &v6_only_flag, sizeof v6_only_flag);
    if (s < 0 || ::bind(s, reinterpret_cast<const sockaddr*>(&addr), length) != 0 || ::listen(s, 16) != 0) {
      (void)!::write(ready, &no, 1);
      _exit(1);
    }
    char yes = 'y';
    (void)!::write(ready, &yes, 1);
    for (;;) {
      const int c = ::accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      char buf[4096];
      pollfd p{c, POLLIN, 0};
      // Reads what the connection sends for a while, then drops it.
      while (::poll(&p, 1, 2000) > 0) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) (void)!::write(seen, "x", 1);
      }
      ::close(c);
    }
  }

  pid_t pid_ = -1;
  int seen_ = -1;
  bool available_ = false;
  std::size_t received_ = 0;
};

}  // namespace pk::platform
