#include "platform/port_probe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "platform/testing/other_user_listener.h"

namespace pk::platform {
namespace {

// One line of a socket table: local address:port, state, uid and inode; the rest as the kernel
// writes it.
std::string socket_table_line(const std::string& local, const std::string& state, int uid, int inode = 236994) {
  return "   0: " + local + " 00000000:0000 " + state + " 00000000:00000000 00:00000000 00000000  " +
         std::to_string(uid) + "        0 " + std::to_string(inode) + " 1 0000000000000000 100 0 0 10 0\n";
}

const std::string kTableHead =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// An address in network order, from its text.
std::array<std::uint8_t, 16> address_of(const char* text) {
  std::array<std::uint8_t, 16> a{};
  if (::inet_pton(AF_INET, text, a.data()) != 1 && ::inet_pton(AF_INET6, text, a.data()) != 1)
    ADD_FAILURE() << "not an address: " << text;
  return a;
}

bool is_ipv6(const char* text) { return std::string_view(text).find(':') != std::string_view::npos; }

TEST(ListenersInTables, EveryListenerOnThePortWithItsAddressOwnerAndInode) {
  // Port 4123 is 101B; each word of an address is written as the machine holds it (little-endian here).
  const std::string v4_loopback = "0100007F:101B", v4_any = "00000000:101B";
  const std::string v6_mapped_any = "0000000000000000FFFF000000000000:101B";
  const std::string v6_loopback = "00000000000000000000000001000000:101B";
  auto v4 = [](const char* a, std::uint32_t uid, std::uint64_t inode) {
    return PortListener{uid, inode, false, address_of(a), std::nullopt};
  };
  auto v6 = [](const char* a, std::uint32_t uid, std::uint64_t inode) {
    return PortListener{uid, inode, true, address_of(a), std::nullopt};
  };
  const struct {
    const char* what;
    std::string tcp, tcp6;
    std::vector<PortListener> want;
  } cases[] = {
      {"nothing listens", "", "", {}},
      {"one on 127.0.0.1", socket_table_line(v4_loopback, "0A", 1000, 55), "", {v4("127.0.0.1", 1000, 55)}},
      {"a connection, not a listener", socket_table_line(v4_loopback, "01", 1000), "", {}},
      {"another port", socket_table_line("0100007F:101C", "0A", 1000), "", {}},
      {"every listener of both tables",
       socket_table_line(v4_any, "0A", 7, 1) + socket_table_line(v4_loopback, "0A", 0, 2),
       socket_table_line(v6_mapped_any, "0A", 8, 3) + socket_table_line(v6_loopback, "0A", 9, 4),
       {v4("0.0.0.0", 7, 1), v4("127.0.0.1", 0, 2), v6("::ffff:0.0.0.0", 8, 3), v6("::1", 9, 4)}},
      {"a line cut short", "   0: 0100007F:101B 00000000:0000 0A 00000000:00000000 00:00000000 00000000 7\n", "", {}},
      {"an address of the wrong length", "", socket_table_line(v4_loopback, "0A", 1000), {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(listeners_in_tables(kTableHead + c.tcp, kTableHead + c.tcp6, 4123), c.want) << c.what;
}

TEST(MayReceiveLoopback, OnlyAListenerThatProvablyCannotIsLeftOut) {
  const struct {
    const char* address;
    std::optional<bool> v6_only;
    bool receives;
  } cases[] = {
      {"127.0.0.1", std::nullopt, true},
      {"0.0.0.0", std::nullopt, true},
      {"127.0.0.2", std::nullopt, false},
      {"192.168.1.5", std::nullopt, false},
      {"::", false, true},
      {"::", std::nullopt, true},  // the tables do not tell
      {"::", true, false},
      {"::1", false, false},
      {"::1", std::nullopt, false},
      {"::ffff:127.0.0.1", false, true},
      {"::ffff:127.0.0.1", std::nullopt, true},
      {"::ffff:0.0.0.0", false, true},
      {"::ffff:0.0.0.0", std::nullopt, true},
      {"::ffff:127.0.0.2", false, false},
      {"::127.0.0.1", false, false},  // IPv4-compatible, not mapped
      {"fe80::1", false, false},
      {"::ffff:0.0.0.0", true, false},
  };
  for (const auto& c : cases) {
    const PortListener l{1000, 1, is_ipv6(c.address), address_of(c.address), c.v6_only};
    EXPECT_EQ(may_receive_loopback(l), c.receives)
        << c.address << " v6-only " << (c.v6_only ? (*c.v6_only ? "on" : "off") : "unknown");
  }
}

// The socket's inode as its descriptor shows it.
std::uint64_t inode_of(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

// A listening socket of this process on the address (port 0: any free one); invalid when it
// cannot be had.
UniqueFd listen_at(const char* text, bool v6_only, std::uint16_t port = 0) {
  const bool v6 = is_ipv6(text);
  UniqueFd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_storage a{};
  socklen_t length = 0;
  if (v6) {
    auto* in = reinterpret_cast<sockaddr_in6*>(&a);
    in->sin6_family = AF_INET6;
    in->sin6_port = htons(port);
    ::inet_pton(AF_INET6, text, &in->sin6_addr);
    length = sizeof *in;
    const int flag = v6_only ? 1 : 0;
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &flag, sizeof flag);
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&a);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    ::inet_pton(AF_INET, text, &in->sin_addr);
    length = sizeof *in;
  }
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), length) != 0 || ::listen(fd.get(), 4) != 0) return {};
  return fd;
}

std::uint16_t port_of(int fd) {
  sockaddr_storage a{};
  socklen_t length = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) return 0;
  return ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port
                                       : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
}

// The forms a listener can take, bound the way another program would bind them.
struct Form {
  const char* address;
  bool v6_only;
  bool receives;  // whether a connection to 127.0.0.1 may reach it
};
constexpr Form kForms[] = {
    {"127.0.0.1", false, true},       {"0.0.0.0", false, true},         {"127.0.0.2", false, false},
    {"::", false, true},              {"::", true, false},              {"::1", false, false},
    {"::1", true, false},             {"::ffff:127.0.0.1", false, true}, {"::ffff:0.0.0.0", false, true},
};

std::string form_text(const Form& f) { return std::string(f.address) + (f.v6_only ? " v6-only" : ""); }

TEST(PortListeners, TheKernelGivesTheListenersOfThePortAloneWithWhatTheyAreBoundTo) {
  const UniqueFd elsewhere = listen_at("127.0.0.1", false);
  ASSERT_TRUE(elsewhere);
  for (const Form& f : kForms) {
    SCOPED_TRACE(form_text(f));
    const UniqueFd listener = listen_at(f.address, f.v6_only);
    ASSERT_TRUE(listener) << std::strerror(errno);
    const std::uint16_t port = port_of(listener.get());
    // A connection on the same port is not a listener.
    Socket client;
    UniqueFd accepted;
    if (f.receives) {
      auto connected = connect_loopback_within(port, std::chrono::seconds(5));
      ASSERT_TRUE(connected) << connected.error();
      client = std::move(*connected);
      accepted = UniqueFd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      ASSERT_TRUE(accepted);
    }
    const auto found = port_listeners(port);
    ASSERT_TRUE(found) << found.error();
    ASSERT_EQ(found->size(), 1u) << "only the port's own listener, not the one on " << port_of(elsewhere.get());
    const PortListener& l = found->front();
    EXPECT_EQ(l.inode, inode_of(listener.get()));
    EXPECT_EQ(l.uid, static_cast<std::uint32_t>(::getuid()));
    EXPECT_EQ(l.ipv6, is_ipv6(f.address));
    EXPECT_EQ(l.address, address_of(f.address));
    // The kernel makes a socket bound to one IPv6 address that is not a mapped one v6-only itself.
    const std::string_view a = f.address;
    const bool one_v6_address = is_ipv6(f.address) && a != "::" && !a.starts_with("::ffff:");
    EXPECT_EQ(l.v6_only, is_ipv6(f.address) ? std::optional(f.v6_only || one_v6_address) : std::nullopt);
    EXPECT_EQ(may_receive_loopback(l), f.receives);
    // The tables say the same, but for the flag they do not show.
    const auto tcp = read_data_file("/proc/net/tcp", 64 * 1024 * 1024);
    const auto tcp6 = read_data_file("/proc/net/tcp6", 64 * 1024 * 1024);
    ASSERT_TRUE(tcp);
    PortListener from_tables = l;
    from_tables.v6_only.reset();
    EXPECT_EQ(listeners_in_tables(*tcp, tcp6.value_or(""), port), std::vector<PortListener>{from_tables});
  }
}

// A python listener on 127.0.0.1:port (0: any free port) that prints its port and waits: started
// inside the job, or as a plain child of this process outside it.
constexpr const char* kListenerScript =
    "import socket, sys, time\n"
    "s = socket.socket()\n"
    "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
    "s.bind(('127.0.0.1', int(sys.argv[1])))\n"
    "s.listen()\n"
    "print(s.getsockname()[1], flush=True)\n"
    "time.sleep(600)\n";

std::uint16_t read_port_line(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line.empty() ? 0 : static_cast<std::uint16_t>(std::stoul(line));
}

class PythonListener {
 public:
  PythonListener(bool in_job, std::uint16_t port) {
    const std::string port_text = std::to_string(port);
    if (in_job) {
      ChildCommand c;
      c.program = "/usr/bin/python3";
      c.args = {"-c", kListenerScript, port_text};
      c.pipe_stdout();
      auto s = spawn_in_job(std::move(c));
      if (!s) return;
      port_ = read_port_line(s->stdout_pipe.get());
      child_.emplace(std::move(s->process));
      return;
    }
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::execl("/usr/bin/python3", "python3", "-c", kListenerScript, port_text.c_str(), nullptr);
      _exit(127);
    }
    ::close(out[1]);
    port_ = read_port_line(out[0]);
    ::close(out[0]);
  }
  ~PythonListener() {
    if (child_) {
      kill_process_tree(child_->pid());
      (void)child_->wait();
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  PythonListener(const PythonListener&) = delete;
  PythonListener& operator=(const PythonListener&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  std::optional<ChildProcess> child_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

TEST(LoopbackPortHeldOutsideJob, OnlyTheJobsAndTheShellsOwnListenersAreTheProgramsOwn) {
  std::uint16_t port = 0;
  {
    auto own = listen_tcp("127.0.0.1:0");
    ASSERT_TRUE(own);
    port = own->port;
    EXPECT_FALSE(loopback_port_held_outside_job(port)) << "the shell's own listener";
  }
  EXPECT_FALSE(loopback_port_held_outside_job(port)) << "nobody listens";
  {
    PythonListener job(true, port);
    ASSERT_EQ(job.port(), port);
    EXPECT_FALSE(loopback_port_held_outside_job(port)) << "a process of the job";
  }
  {
    // The same user, so the owner alone would not tell it apart.
    PythonListener outsider(false, port);
    ASSERT_EQ(outsider.port(), port);
    EXPECT_TRUE(loopback_port_held_outside_job(port)) << "a process of this user outside the job";
  }
  OtherUserListener other(port);
  if (!other.available()) GTEST_SKIP() << "needs root to listen as another user";
  EXPECT_TRUE(loopback_port_held_outside_job(port)) << "another user's process";
}

// A process outside the job, this user's or another's, on any address a connection to
// 127.0.0.1 may reach holds the port; on one it provably cannot reach, it does not.
TEST(LoopbackPortHeldOutsideJob, EveryFormThatMayReceiveAConnectionTo127001IsForeign) {
  using Owner = OtherUserListener::Owner;
  for (const Owner owner : {Owner::this_user, Owner::other_user}) {
    for (const Form& f : kForms) {
      SCOPED_TRACE(form_text(f) + (owner == Owner::this_user ? ", this user" : ", another user"));
      std::uint16_t port = 0;
      {
        const UniqueFd probe = listen_at("::", false);
        ASSERT_TRUE(probe);
        port = port_of(probe.get());  // free again, on both families, once the probe closes
      }
      OtherUserListener outsider(port, owner, {f.address, f.v6_only});
      if (!outsider.available() && owner == Owner::other_user && ::geteuid() != 0)
        GTEST_SKIP() << "needs root to listen as another user";
      ASSERT_TRUE(outsider.available());
      EXPECT_EQ(loopback_port_held_outside_job(port), f.receives);
    }
  }
}

}  // namespace
}  // namespace pk::platform
