/*
 * Decides whether this process serves as the running copy or passes its command line on, and
 * carries that message over a Unix socket. claim_single_instance tries to connect first: an answer
 * leads to hand_over_on, silence leads to a fresh socket and an InstanceListener. The listener's
 * thread sits in one poll loop that accepts connections, collects bytes until the sender closes
 * its writing side, then decodes, confirms and calls the message handler. Both handlers run on
 * that thread, so a slow one delays the other connections. Refusals and failures on a connection
 * go through problem(), which groups them into bursts before telling them.
 */
#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <utility>

#include "platform/error_text.h"
#include "platform/known_folders.h"
#include "platform/private_folder.h"
#include "platform/system_thread.h"

namespace pk::platform {

namespace {

// How long either side waits for the other to send or answer before it gives up on a connection.
constexpr int kIoTimeoutSeconds = 5;
// Upper bounds of a message, so a broken peer cannot make the listener hold unbounded memory.
constexpr std::size_t kMaxMessageBytes = 1 << 20;
// The working folder counts as one of these texts, so a message carries at most 4095 arguments.
constexpr std::uint32_t kMaxStrings = 4096;
// How many connections are served at once.
constexpr std::size_t kMaxConnections = 16;
// Message: magic, the number of texts, then each text as its length and bytes (the working folder
// first, then the arguments). Both ends are the same program on the same machine, so lengths are
// in the machine's own byte order. The listener confirms a message it took with one byte.
constexpr char kMagic[] = {'P', 'K', 'S', 'I', '1'};
// Sent only after the whole message decoded; a connection closed without it means the message was
// refused.
constexpr char kConfirm = 'K';

// The path must leave room for a closing zero byte, which the memset provides: with the 108 byte
// sun_path of Linux, 107 bytes fit and 108 are refused. Cutting a longer path short would name a
// different socket.
bool fill_address(const std::filesystem::path& path, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof(*addr));
  addr->sun_family = AF_UNIX;
  const std::string& s = path.native();
  if (s.size() >= sizeof(addr->sun_path)) return false;
  std::memcpy(addr->sun_path, s.data(), s.size());
  return true;
}

// The limit applies to each blocking send or recv call, not to the exchange as a whole. A call
// that runs out of time fails with EAGAIN, which hand_over_on reports as an error.
void set_io_timeouts(int fd) {
  timeval tv{};
  tv.tv_sec = kIoTimeoutSeconds;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

// The kernel supplies these credentials, so they do not depend on anything the peer writes.
// Nothing is returned when they cannot be read, and both callers then refuse the connection.
std::optional<uid_t> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred.uid;
}

// A stream socket may take only part of the bytes, so sending resumes at the first unsent one.
// MSG_NOSIGNAL turns a peer that has gone into an error here, where SIGPIPE would by default end
// the process.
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

// Arguments {"p"} with folder "/x" give 20 bytes: 5 of magic, the count 2 in 4, then 4 + 2 for the
// folder and 4 + 1 for the argument. Lengths instead of end marks let a text be empty or hold zero
// bytes.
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

// Reads the layout that encode writes and returns nothing on the first mismatch, so a partly read
// message never gets out.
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
  // A count of zero is refused because the working folder must be there: texts.front() below
  // relies on at least one text.
  if (!take_u32(&count) || count == 0 || count > kMaxStrings) return std::nullopt;
  std::vector<std::string> texts;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t len = 0;
    // The length is compared with the bytes really left before the text is copied, so a huge
    // claimed length costs no memory.
    if (!take_u32(&len) || len > in.size()) return std::nullopt;
    texts.emplace_back(in.substr(0, len));
    in.remove_prefix(len);
  }
  // Bytes after the last text mean the count and the content disagree, so the whole message is
  // refused.
  if (!in.empty()) return std::nullopt;
  InstanceMessage m;
  m.working_dir = std::move(texts.front());
  m.args.assign(std::make_move_iterator(texts.begin() + 1), std::make_move_iterator(texts.end()));
  return m;
}

// Sends the message on a connected socket and waits for the listener's confirmation.
std::expected<void, std::string> hand_over_on(int fd, const InstanceMessage& message) {
  // The user is checked before the first byte goes out, so another user's listener learns nothing
  // of the arguments.
  const auto uid = peer_uid(fd);
  if (!uid) return std::unexpected("cannot read the running copy's user: " + error_text(errno));
  if (*uid != ::geteuid())
    return std::unexpected("the copy on the socket belongs to another user (uid " + std::to_string(*uid) + ")");
  set_io_timeouts(fd);
  // The write side is shut down right after sending because the listener decodes only at the end
  // of the stream. Without that, both sides would wait until a time limit ran out.
  if (!send_all(fd, encode(message))) return std::unexpected("cannot send to the running copy: " + error_text(errno));
  ::shutdown(fd, SHUT_WR);
  char answer = 0;
  ssize_t n;
  do {
    n = ::recv(fd, &answer, 1, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::unexpected("no answer from the running copy: " + error_text(errno));
  // Zero bytes means the listener closed the connection without confirming.
  if (n == 0 || answer != kConfirm) return std::unexpected("the running copy refused the hand-over");
  return {};
}

}  // namespace

bool operator==(const InstanceMessage& a, const InstanceMessage& b) {
  return a.args == b.args && a.working_dir == b.working_dir;
}

std::expected<InstancePaths, std::string> instance_paths(
    const std::string& identifier, const std::function<std::optional<std::string>(const std::string&)>& get_env) {
  InstancePaths p;
  if (const auto runtime = runtime_dir(get_env)) {
    p.folder = *runtime;
  } else {
    // The user id in the name keeps users who share one temporary folder apart.
    p.folder = temp_dir(get_env) / (identifier + "-" + std::to_string(::geteuid()));
    if (auto ok = ensure_private_folder(p.folder); !ok) return std::unexpected(ok.error());
  }
  p.socket = p.folder / (identifier + ".sock");
  p.lock = p.folder / (identifier + ".lock");
  // This address is built only to test the length, so a path that is too long fails here, before a
  // lock file is created.
  sockaddr_un addr{};
  if (!fill_address(p.socket, &addr)) return std::unexpected("socket path too long: " + p.socket.string());
  return p;
}

// A connection being served: what the peer sent so far, and until when it may send.
struct InstanceListener::Connection {
  UniqueFd fd;
  // Grows to at most kMaxMessageBytes plus one read buffer, since read_from stops at the first
  // read that passes the limit.
  std::string bytes;
  // Set once on accepting and not extended by arriving bytes, so a peer that sends one byte every
  // 4 s is still dropped after 5 s.
  std::chrono::steady_clock::time_point deadline;
};

// Expects a socket that is already bound to the path, listening and non-blocking: the constructor
// looks the file up, and take_connections accepts until nothing is left.
InstanceListener::InstanceListener(UniqueFd listen_fd, std::filesystem::path socket, InstanceMessageHandler on_message,
                                   InstanceProblemHandler on_problem)
    : listen_fd_(std::move(listen_fd)),
      stop_fd_(::eventfd(0, EFD_CLOEXEC)),
      socket_(std::move(socket)),
      on_message_(std::move(on_message)),
      on_problem_(std::move(on_problem)) {
  struct stat st{};
  if (::stat(socket_.c_str(), &st) == 0) {
    dev_ = st.st_dev;
    ino_ = st.st_ino;
  }
  // Started last, because run() uses the other members from its first round.
  thread_ = start_thread("single-instance", [this] { run(); });
}

// Waits for the thread, so a handler that is running finishes first. A handler must not destroy
// the listener itself: the thread would then be joining itself.
InstanceListener::~InstanceListener() {
  // Set before either wake-up, so that run() sees a wanted stop and does not report the shut-down
  // socket as a failure.
  stopping_ = true;
  const std::uint64_t one = 1;
  if (stop_fd_.valid()) {
    [[maybe_unused]] ssize_t n = ::write(stop_fd_.get(), &one, sizeof(one));
  }
  ::shutdown(listen_fd_.get(), SHUT_RDWR);  // wakes the poll even without the event descriptor
  if (thread_.joinable()) thread_.join();
  // Remove the socket file only when it is still the one this listener bound.
  struct stat st{};
  if (::lstat(socket_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) ::unlink(socket_.c_str());
}

void InstanceListener::problem(std::string text) {
  const auto now = std::chrono::steady_clock::now();
  // A burst that is already due must close before last_problem_ moves; otherwise the new problem
  // would prolong it and be counted instead of told.
  end_burst(now);
  last_problem_ = now;
  if (burst_open_) {
    ++problems_held_;
    return;
  }
  burst_open_ = true;
  burst_began_ = now;
  if (on_problem_) on_problem_(std::move(text));
}

std::optional<std::chrono::steady_clock::time_point> InstanceListener::burst_due() const {
  if (!burst_open_) return std::nullopt;
  // With problems at 0 s and 1.5 s the burst is due at 3.5 s. With one every second it would never
  // fall quiet, so the 60 s limit ends it.
  return std::min(last_problem_ + kInstanceProblemQuiet, burst_began_ + kInstanceBurstLength);
}

void InstanceListener::end_burst(std::optional<std::chrono::steady_clock::time_point> now) {
  const auto due = burst_due();
  // Without a time the comparison is skipped, so an open burst ends whatever its due time.
  if (!due || (now && *now < *due)) return;
  burst_open_ = false;
  // A burst of a single problem closes silently, as that one was told when it began.
  if (problems_held_ > 0 && on_problem_)
    on_problem_("and " + std::to_string(problems_held_) + " more refused or broken hand-overs in the same burst");
  problems_held_ = 0;
}

void InstanceListener::run() {
  std::vector<Connection> open;
  // The thread's last words: what the open burst still holds, then why it ends.
  auto finish = [this](std::optional<std::string> why) {
    end_burst(std::nullopt);
    if (why && on_problem_) on_problem_(std::move(*why));
  };
  while (true) {
    const auto now = std::chrono::steady_clock::now();
    end_burst(now);
    // Late connections go before the wait is computed, so those left have a deadline still ahead.
    std::erase_if(open, [&](const Connection& c) {
      if (c.deadline > now) return false;
      problem("hand-over not received in time");
      return true;
    });
    int timeout_ms = -1;  // nothing due: wait for the next connection without limit
    auto wait_until = [&](std::chrono::steady_clock::time_point due) {
      // Rounded up: with 0.4 ms left, rounding down would give a wait of 0 and make the loop spin
      // until the deadline passed.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - now).count();
      const int ms = static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
      // A negative value stands for no limit yet, so the first due time replaces it and later ones
      // can only shorten the wait.
      timeout_ms = timeout_ms < 0 ? ms : std::min(timeout_ms, ms);
    };
    for (const auto& c : open) wait_until(c.deadline);
    if (const auto due = burst_due()) wait_until(*due);
    // Entry 2 + i belongs to open[i], so the list must keep its order until the results have been
    // read. poll skips a negative descriptor, which lets the loop work without the event
    // descriptor.
    std::vector<pollfd> fds = {{listen_fd_.get(), POLLIN, 0}, {stop_fd_.get(), POLLIN, 0}};
    for (const auto& c : open) fds.push_back({c.fd.get(), POLLIN, 0});
    const int n = ::poll(fds.data(), fds.size(), timeout_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return finish("poll: " + error_text(errno));
    }
    // Checked before the listening socket's own state, because the destructor's shutdown also
    // raises POLLHUP there.
    if (stopping_ || fds[1].revents != 0) return finish(std::nullopt);
    if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return finish("the socket stopped listening");
    // Only the connections that were polled are read; new ones join next round.
    const std::size_t polled = open.size();
    std::vector<bool> done(polled, false);
    for (std::size_t i = 0; i < polled; ++i)
      if (fds[2 + i].revents != 0) done[i] = !read_from(open[i]);
    // Erased from the back so that the indexes still to be visited stay valid.
    for (std::size_t i = polled; i-- > 0;)
      if (done[i]) open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
    // Accepting comes last: it can add to the list or drop its front, and finished connections
    // have freed their places by now.
    if ((fds[0].revents & POLLIN) != 0) take_connections(open);
  }
}

void InstanceListener::take_connections(std::vector<Connection>& open) {
  // Drains the whole queue in one go; EAGAIN is the normal end and not a problem.
  for (;;) {
    UniqueFd conn(::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!conn.valid()) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) problem("accept: " + error_text(errno));
      return;
    }
    const auto uid = peer_uid(conn.get());
    if (!uid || *uid != ::geteuid()) {
      problem("refused a hand-over from uid " + (uid ? std::to_string(*uid) : std::string("unknown")));
      continue;
    }
    // Only this user's own programs get here; still, a bounded number wait at a time.
    if (open.size() >= kMaxConnections) {
      problem("too many hand-overs at once");
      // Connections are kept in the order they were accepted, so the front is the oldest. When 16
      // are open, a new one pushes that one out, and silent peers cannot keep a launch from being
      // served.
      open.erase(open.begin());
    }
    open.push_back({std::move(conn), {}, std::chrono::steady_clock::now() + std::chrono::seconds(kIoTimeoutSeconds)});
  }
}

bool InstanceListener::read_from(Connection& c) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(c.fd.get(), buf, sizeof(buf), 0);
    if (n < 0 && errno == EINTR) continue;
    // Nothing more for now: the bytes stay in the connection and reading resumes when poll reports
    // it again.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n < 0) {
      problem("hand-over not received: " + error_text(errno));
      return false;
    }
    // The end of the stream marks a complete message. A peer that closes without sending arrives
    // here with no bytes, which decode refuses.
    if (n == 0) break;
    c.bytes.append(buf, static_cast<std::size_t>(n));
    if (c.bytes.size() > kMaxMessageBytes) break;
  }
  auto message = c.bytes.size() <= kMaxMessageBytes ? decode(c.bytes) : std::nullopt;
  if (!message) {
    problem("refused a malformed hand-over");
    return false;
  }
  ::send(c.fd.get(), &kConfirm, 1, MSG_NOSIGNAL);
  // Called after the confirmation is sent, so the launch can end without waiting for the handler's
  // work.
  if (on_message_) on_message_(std::move(*message));
  return false;
}

// Takes no lock and leaves the socket file alone, so a missing or stale one simply ends as a
// failed connect.
std::expected<void, std::string> hand_over_to_running_copy(const std::filesystem::path& socket,
                                                           const InstanceMessage& message) {
  sockaddr_un addr{};
  if (!fill_address(socket, &addr)) return std::unexpected("socket path too long: " + socket.string());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::unexpected("socket: " + error_text(errno));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0)
    return std::unexpected("cannot connect to " + socket.string() + ": " + error_text(errno));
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
  UniqueFd lock(::open(paths.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  // The lock file stays on disk afterwards. If it were removed, one launch could hold the old file
  // while another locked a new one of the same name.
  if (lock.get() >= 0) {
    while (::flock(lock.get(), LOCK_EX) != 0 && errno == EINTR) {
    }
  }

  sockaddr_un addr{};
  if (!fill_address(paths.socket, &addr)) return fail(false, "socket path too long: " + paths.socket.string());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return fail(false, "socket: " + error_text(errno));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) {
    // Something accepted the connection, so a failure here must not lead on to replacing its
    // socket file.
    if (auto sent = hand_over_on(fd.get(), mine); !sent) return fail(true, sent.error());
    return InstanceClaim{ClaimOutcome::kHandedOver, nullptr};
  }
  // ENOENT means no socket file, ECONNREFUSED one that nobody listens on. Other errors do not show
  // that no copy runs, so the file is left as it is.
  if (errno != ENOENT && errno != ECONNREFUSED)
    return fail(false, "cannot connect to " + paths.socket.string() + ": " + error_text(errno));

  // Nobody listens. A socket file still there was left by a copy that ended without removing it.
  struct stat st{};
  // lstat does not follow links, so a link at this path counts as something other than a socket
  // and is not removed.
  if (::lstat(paths.socket.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return fail(false, paths.socket.string() + " exists and is not a socket");
    if (::unlink(paths.socket.c_str()) != 0)
      return fail(false, "cannot remove " + paths.socket.string() + ": " + error_text(errno));
  }
  // Non-blocking, because the accept loop runs until the queue is empty and would otherwise hang
  // on its last call.
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (listener.get() < 0) return fail(false, "socket: " + error_text(errno));
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0)
    return fail(false, "cannot bind " + paths.socket.string() + ": " + error_text(errno));
  if (::listen(listener.get(), 16) != 0) return fail(false, "listen: " + error_text(errno));
  // Made only after bind and listen: the constructor records the identity of the file that bind
  // created. Launches that connect before the thread runs wait in the socket's queue.
  auto l = std::make_unique<InstanceListener>(std::move(listener), paths.socket, std::move(on_message),
                                              std::move(on_problem));
  return InstanceClaim{ClaimOutcome::kFirst, std::move(l)};
}

}  // namespace pk::platform
