#include "platform/port_probe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

TEST(LoopbackListener, TheListenerThatTakesTheConnectionIsFound) {
  // Port 4123 is 101B; 127.0.0.1 is written as the machine holds the word (little-endian here).
  const std::string v4_loopback = "0100007F:101B", v4_any = "00000000:101B";
  const std::string v6_any = "00000000000000000000000000000000:101B";
  const std::string v6_mapped = "0000000000000000FFFF00000100007F:101B";
  using L = LoopbackListener;
  const struct {
    const char* what;
    std::string tcp, tcp6;
    std::optional<L> want;
  } cases[] = {
      {"nothing listens", "", "", std::nullopt},
      {"one on 127.0.0.1", socket_table_line(v4_loopback, "0A", 1000, 55), "", L{1000, 55}},
      {"a connection, not a listener", socket_table_line(v4_loopback, "01", 1000), "", std::nullopt},
      {"another port", socket_table_line("0100007F:101C", "0A", 1000), "", std::nullopt},
      {"127.0.0.1 before every address",
       socket_table_line(v4_any, "0A", 7, 1) + socket_table_line(v4_loopback, "0A", 0, 2), "", L{0, 2}},
      {"every address", socket_table_line(v4_any, "0A", 7, 3), "", L{7, 3}},
      {"every address of IPv6", "", socket_table_line(v6_any, "0A", 8, 4), L{8, 4}},
      {"the mapped loopback before every address", "",
       socket_table_line(v6_any, "0A", 8, 5) + socket_table_line(v6_mapped, "0A", 9, 6), L{9, 6}},
      {"a line cut short", "   0: 0100007F:101B 00000000:0000 0A 00000000:00000000 00:00000000 00000000 7\n", "",
       std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(loopback_listener(kTableHead + c.tcp, kTableHead + c.tcp6, 4123), c.want) << c.what;
}

// The socket's inode as its descriptor shows it.
std::uint64_t inode_of(const Socket& s) {
  struct stat st {};
  return ::fstat(s.fd(), &st) == 0 ? st.st_ino : 0;
}

TEST(CurrentLoopbackListener, IsTheListeningSocketItselfAsTheTablesShowIt) {
  for (const char* address : {"127.0.0.1:0", "0.0.0.0:0"}) {
    auto listener = listen_tcp(address);
    ASSERT_TRUE(listener) << listener.error();
    // A connection on the same port is not a listener.
    auto client = connect_loopback_within(listener->port, std::chrono::seconds(5));
    ASSERT_TRUE(client);
    Socket accepted;
    for (int i = 0; i < 500 && !accepted; ++i) {
      accepted = accept_connection(listener->socket);
      if (!accepted) ::usleep(1000);
    }
    ASSERT_TRUE(accepted);

    const auto found = current_loopback_listener(listener->port);
    ASSERT_TRUE(found) << found.error();
    ASSERT_TRUE(*found) << address;
    EXPECT_EQ((*found)->inode, inode_of(listener->socket)) << address;
    EXPECT_EQ((*found)->uid, static_cast<std::uint32_t>(::getuid())) << address;
    const auto tcp = read_data_file("/proc/net/tcp", 64 * 1024 * 1024);
    const auto tcp6 = read_data_file("/proc/net/tcp6", 64 * 1024 * 1024);
    ASSERT_TRUE(tcp);
    EXPECT_EQ(*found, loopback_listener(*tcp, tcp6.value_or(""), listener->port)) << address;
    const std::uint16_t port = listener->port;
    listener->socket.reset();
    accepted.reset();
    const auto after = current_loopback_listener(port);
    ASSERT_TRUE(after) << after.error();
    EXPECT_EQ(*after, std::nullopt) << address << " closed";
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

}  // namespace
}  // namespace pk::platform
