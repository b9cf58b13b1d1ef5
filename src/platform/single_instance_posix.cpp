#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "platform/thread.h"
#include "platform/error_text.h"

namespace pk::platform {

namespace {

// How long either side waits for the other to send or answer before it gives up on a connection.
constexpr int kIoTimeoutSeconds = 5;
// Upper bounds of a message, so a broken peer cannot make the listener hold unbounded memory.
constexpr std::size_t kMaxMessageBytes = 1 << 20;
constexpr std::uint32_t kMaxStrings = 4096;
// Message: magic, the number of texts, then each text as its length and bytes (the working folder
// first, then the arguments). Both ends are the same program on the same machine, so lengths are
// in the machine's own byte order. The listener confirms a message it took with one byte.
constexpr char kMagic[] = {'P', 'K', 'S', 'I', '1'};
constexpr char kConfirm = 'K';

std::string errno_text(const char* what, int err) { return std::string(what) + ": " + error_text(err); }

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

bool fill_address(const std::filesystem::path& path, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof(*addr));
  addr->sun_family = AF_UNIX;
  const std::string& s = path.native();
  if (s.size() >= sizeof(addr->sun_path)) return false;
  std::memcpy(addr->sun_path, s.data(), s.size());
  return true;
}

void set_io_timeouts(int fd) {
  timeval tv{};
  tv.tv_sec = kIoTimeoutSeconds;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

std::optional<uid_t> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred.uid;
}

bool send_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void append_u32(std::string& out, std::uint32_t v) { out.append(reinterpret_cast<const char*>(&v), sizeof(v)); }

std::string encode(const InstanceMessage& m) {
  std::string out(kMagic, sizeof(kMagic));
  append_u32(out, static_cast<std::uint32_t>(m.args.size() + 1));
  append_u32(out, static_cast<std::uint32_t>(m.working_dir.size()));
  out += m.working_dir;
  for (const auto& a : m.args) {
    append_u32(out, static_cast<std::uint32_t>(a.size()));
    out += a;
  }
  return out;
}

std::optional<InstanceMessage> decode(std::string_view in) {
  if (in.size() < sizeof(kMagic) || in.substr(0, sizeof(kMagic)) != std::string_view(kMagic, sizeof(kMagic)))
    return std::nullopt;
  in.remove_prefix(sizeof(kMagic));
  auto take_u32 = [&](std::uint32_t* v) {
    if (in.size() < sizeof(*v)) return false;
    std::memcpy(v, in.data(), sizeof(*v));
    in.remove_prefix(sizeof(*v));
    return true;
  };
  std::uint32_t count = 0;
  if (!take_u32(&count) || count == 0 || count > kMaxStrings) return std::nullopt;
  std::vector<std::string> texts;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t len = 0;
    if (!take_u32(&len) || len > in.size()) return std::nullopt;
    texts.emplace_back(in.substr(0, len));
    in.remove_prefix(len);
  }
  if (!in.empty()) return std::nullopt;
  InstanceMessage m;
  m.working_dir = std::move(texts.front());
  m.args.assign(std::make_move_iterator(texts.begin() + 1), std::make_move_iterator(texts.end()));
  return m;
}

// Sends the message on a connected socket and waits for the listener's confirmation.
std::expected<void, std::string> hand_over_on(int fd, const InstanceMessage& message) {
  const auto uid = peer_uid(fd);
  if (!uid) return std::unexpected(errno_text("cannot read the running copy's user", errno));
  if (*uid != ::geteuid())
    return std::unexpected("the copy on the socket belongs to another user (uid " + std::to_string(*uid) + ")");
  set_io_timeouts(fd);
  if (!send_all(fd, encode(message))) return std::unexpected(errno_text("cannot send to the running copy", errno));
  ::shutdown(fd, SHUT_WR);
  char answer = 0;
  ssize_t n;
  do {
    n = ::recv(fd, &answer, 1, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::unexpected(errno_text("no answer from the running copy", errno));
  if (n == 0 || answer != kConfirm) return std::unexpected("the running copy refused the hand-over");
  return {};
}

// A private folder of this user: created 0700 when missing, refused when it is a link, another
// user's, or open to others.
std::expected<void, std::string> ensure_private_folder(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(errno_text(("cannot create " + folder.string()).c_str(), errno));
  struct stat st{};
  if (::lstat(folder.c_str(), &st) != 0) return std::unexpected(errno_text(folder.c_str(), errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return std::unexpected(folder.string() + " is not a private folder of this user");
  return {};
}

}  // namespace

bool operator==(const InstanceMessage& a, const InstanceMessage& b) {
  return a.args == b.args && a.working_dir == b.working_dir;
}

std::expected<InstancePaths, std::string> instance_paths(
    const std::string& identifier, const std::function<std::optional<std::string>(const std::string&)>& get_env) {
  InstancePaths p;
  const auto runtime = get_env("XDG_RUNTIME_DIR");
  if (runtime && !runtime->empty() && std::filesystem::path(*runtime).is_absolute()) {
    p.folder = *runtime;
  } else {
    const auto tmp = get_env("TMPDIR");
    const std::filesystem::path base =
        tmp && !tmp->empty() && std::filesystem::path(*tmp).is_absolute() ? std::filesystem::path(*tmp) : "/tmp";
    p.folder = base / (identifier + "-" + std::to_string(::geteuid()));
    if (auto ok = ensure_private_folder(p.folder); !ok) return std::unexpected(ok.error());
  }
  p.socket = p.folder / (identifier + ".sock");
  p.lock = p.folder / (identifier + ".lock");
  sockaddr_un addr{};
  if (!fill_address(p.socket, &addr)) return std::unexpected("socket path too long: " + p.socket.string());
  return p;
}

InstanceListener::InstanceListener(int listen_fd, std::filesystem::path socket, InstanceMessageHandler on_message,
                                   InstanceProblemHandler on_problem)
    : listen_fd_(listen_fd),
      stop_fd_(::eventfd(0, EFD_CLOEXEC)),
      socket_(std::move(socket)),
      on_message_(std::move(on_message)),
      on_problem_(std::move(on_problem)) {
  struct stat st{};
  if (::stat(socket_.c_str(), &st) == 0) {
    dev_ = st.st_dev;
    ino_ = st.st_ino;
  }
  thread_ = std::thread([this] { run(); });
}

InstanceListener::~InstanceListener() {
  stopping_ = true;
  const std::uint64_t one = 1;
  if (stop_fd_ >= 0) {
    [[maybe_unused]] ssize_t n = ::write(stop_fd_, &one, sizeof(one));
  }
  ::shutdown(listen_fd_, SHUT_RDWR);  // wakes the poll even without the event descriptor
  if (thread_.joinable()) thread_.join();
  // Remove the socket file only when it is still the one this listener bound.
  struct stat st{};
  if (::lstat(socket_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) ::unlink(socket_.c_str());
  ::close(listen_fd_);
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

void InstanceListener::run() {
  set_current_thread_name("single-instance");
  while (true) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    const int n = ::poll(fds, stop_fd_ >= 0 ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (on_problem_) on_problem_(errno_text("poll", errno));
      return;
    }
    if (stopping_ || fds[1].revents != 0) return;
    if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
      if (on_problem_) on_problem_("the socket stopped listening");
      return;
    }
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      if (on_problem_) on_problem_(errno_text("accept", errno));
      return;
    }
    serve_one(conn);
  }
}

void InstanceListener::serve_one(int conn) {
  Fd fd(conn);
  const auto uid = peer_uid(conn);
  if (!uid || *uid != ::geteuid()) {
    if (on_problem_)
      on_problem_("refused a hand-over from uid " + (uid ? std::to_string(*uid) : std::string("unknown")));
    return;
  }
  set_io_timeouts(conn);
  std::string bytes;
  char buf[4096];
  while (bytes.size() <= kMaxMessageBytes) {
    const ssize_t n = ::recv(conn, buf, sizeof(buf), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (on_problem_) on_problem_(errno_text("hand-over not received", errno));
      return;
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  auto message = bytes.size() <= kMaxMessageBytes ? decode(bytes) : std::nullopt;
  if (!message) {
    if (on_problem_) on_problem_("refused a malformed hand-over");
    return;
  }
  ::send(conn, &kConfirm, 1, MSG_NOSIGNAL);
  if (on_message_) on_message_(std::move(*message));
}

std::expected<void, std::string> hand_over_to_running_copy(const std::filesystem::path& socket,
                                                           const InstanceMessage& message) {
  sockaddr_un addr{};
  if (!fill_address(socket, &addr)) return std::unexpected("socket path too long: " + socket.string());
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::unexpected(errno_text("socket", errno));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0)
    return std::unexpected(errno_text(("cannot connect to " + socket.string()).c_str(), errno));
  return hand_over_on(fd.get(), message);
}

std::expected<InstanceClaim, ClaimError> claim_single_instance(const InstancePaths& paths,
                                                               const InstanceMessage& mine,
                                                               InstanceMessageHandler on_message,
                                                               InstanceProblemHandler on_problem) {
  auto fail = [](bool running, std::string text) { return std::unexpected(ClaimError{running, std::move(text)}); };
  // Launches take turns from here until the first copy listens (or the message is handed over).
  // A lock file that cannot be opened or locked only loses that ordering: the socket still tells
  // whether a copy runs, which matters more than the rare launch at the very same moment.
  Fd lock(::open(paths.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (lock.get() >= 0) {
    while (::flock(lock.get(), LOCK_EX) != 0 && errno == EINTR) {
    }
  }

  sockaddr_un addr{};
  if (!fill_address(paths.socket, &addr)) return fail(false, "socket path too long: " + paths.socket.string());
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return fail(false, errno_text("socket", errno));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) {
    if (auto sent = hand_over_on(fd.get(), mine); !sent) return fail(true, sent.error());
    return InstanceClaim{ClaimOutcome::kHandedOver, nullptr};
  }
  if (errno != ENOENT && errno != ECONNREFUSED)
    return fail(false, errno_text(("cannot connect to " + paths.socket.string()).c_str(), errno));

  // Nobody listens. A socket file still there was left by a copy that ended without removing it.
  struct stat st{};
  if (::lstat(paths.socket.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return fail(false, paths.socket.string() + " exists and is not a socket");
    if (::unlink(paths.socket.c_str()) != 0)
      return fail(false, errno_text(("cannot remove " + paths.socket.string()).c_str(), errno));
  }
  Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listener.get() < 0) return fail(false, errno_text("socket", errno));
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0)
    return fail(false, errno_text(("cannot bind " + paths.socket.string()).c_str(), errno));
  if (::listen(listener.get(), 16) != 0) return fail(false, errno_text("listen", errno));
  auto l = std::make_unique<InstanceListener>(listener.release(), paths.socket, std::move(on_message),
                                              std::move(on_problem));
  return InstanceClaim{ClaimOutcome::kFirst, std::move(l)};
}

}  // namespace pk::platform
