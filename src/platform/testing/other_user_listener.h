// For tests: a listener on 127.0.0.1:port in a forked process that is none of the job's, as
// another program on the same machine would bind the back end's port: by default another user's
// (nobody, 65534; only when the test runs as root: else available() is false and the test skips),
// or this user's own. It counts the bytes each connection sends it, so a test can tell that
// nothing (no token) reached it.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>

namespace pk::platform {

class OtherUserListener {
 public:
  static constexpr uid_t kOtherUid = 65534;

  enum class Owner { other_user, this_user };

  explicit OtherUserListener(std::uint16_t port, Owner owner = Owner::other_user) {
    if (owner == Owner::other_user && ::geteuid() != 0) return;
    int ready[2], seen[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    if (::pipe2(seen, O_CLOEXEC | O_NONBLOCK) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) serve(port, owner == Owner::other_user, ready[1], seen[1]);  // never returns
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
  // The child: only system calls after the fork. Binds (as the other user when asked), then for
  // every byte a connection sends writes one byte to `seen`; answers nothing.
  [[noreturn]] static void serve(std::uint16_t port, bool other_user, int ready, int seen) {
    char no = 'n';
    if (other_user && (::setgid(kOtherUid) != 0 || ::setuid(kOtherUid) != 0)) {
      (void)!::write(ready, &no, 1);
      _exit(1);
    }
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 16) != 0) {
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
