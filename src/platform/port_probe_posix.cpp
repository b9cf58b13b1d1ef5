#include "platform/port_probe.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <set>
#include <string>

#include "platform/files.h"
#include "platform/job.h"
#include "platform/proc_tree.h"
#include "platform/socket.h"
#include "platform/unique_fd.h"

namespace pk::platform {

namespace {

// Local addresses as the tables print them: each 32-bit word in hexadecimal as the machine holds
// it, so on a little-endian machine 127.0.0.1 reads "0100007F".
bool little_endian() {
  const std::uint16_t one = 1;
  return *reinterpret_cast<const unsigned char*>(&one) == 1;
}
std::string loopback_v4() { return little_endian() ? "0100007F" : "7F000001"; }
std::string mapped_loopback_v6() {
  return little_endian() ? "0000000000000000FFFF00000100007F" : "00000000000000000000FFFF7F000001";
}

struct Listening {
  std::optional<LoopbackListener> loopback, any;
};

// The table's LISTEN sockets on the port, by their local address: the fields of a line are the
// slot, local address:port, remote address:port, state (0A: listening), queues, timer, retransmits,
// uid, time-out and inode.
void scan_table(std::string_view table, std::uint16_t port, bool v6, Listening& out) {
  const std::string exact = v6 ? mapped_loopback_v6() : loopback_v4();
  const std::string any(v6 ? 32 : 8, '0');
  for (std::size_t at = 0; at < table.size();) {
    std::size_t end = table.find('\n', at);
    if (end == std::string_view::npos) end = table.size();
    const std::string_view line = table.substr(at, end - at);
    at = end + 1;
    std::string_view fields[10];
    std::size_t n = 0;
    for (std::size_t i = 0; i < line.size() && n < 10;) {
      while (i < line.size() && line[i] == ' ') ++i;
      const std::size_t start = i;
      while (i < line.size() && line[i] != ' ') ++i;
      if (i > start) fields[n++] = line.substr(start, i - start);
    }
    if (n < 10 || fields[3] != "0A") continue;
    const std::string_view local = fields[1];
    const std::size_t colon = local.find(':');
    if (colon == std::string_view::npos) continue;
    unsigned local_port = 0;
    const std::string_view port_hex = local.substr(colon + 1);
    if (std::from_chars(port_hex.data(), port_hex.data() + port_hex.size(), local_port, 16).ec != std::errc() ||
        local_port != port)
      continue;
    LoopbackListener listener;
    const std::string_view uid_text = fields[7], inode_text = fields[9];
    if (std::from_chars(uid_text.data(), uid_text.data() + uid_text.size(), listener.uid).ec != std::errc() ||
        std::from_chars(inode_text.data(), inode_text.data() + inode_text.size(), listener.inode).ec != std::errc())
      continue;
    std::string address(local.substr(0, colon));
    for (char& c : address) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (address == exact) out.loopback = listener;
    else if (address == any) out.any = listener;
  }
}

// The listener a connection to 127.0.0.1 reaches: one bound to the loopback address before one
// bound to every address, IPv4 before IPv6.
std::optional<LoopbackListener> reached(const Listening& v4, const Listening& v6) {
  if (v4.loopback) return v4.loopback;
  if (v6.loopback) return v6.loopback;
  if (v4.any) return v4.any;
  return v6.any;
}

// The TCP state of a listening socket, as the kernel numbers its states.
constexpr unsigned kTcpListen = 10;

// The listening sockets of one family on the port, asked of the kernel's socket diagnostics, which
// go through the listeners only (the tables list every connection of the system, many thousands
// on a busy machine, and each read of them makes the kernel write them all out). False when the
// kernel cannot be asked.
bool ask_kernel_for_listeners(int family, std::uint16_t port, Listening& out) {
  const UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd) return false;
  struct {
    nlmsghdr head;
    inet_diag_req_v2 request;
  } ask{};
  ask.head.nlmsg_len = sizeof ask;
  ask.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.head.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  ask.request.sdiag_family = static_cast<std::uint8_t>(family);
  ask.request.sdiag_protocol = IPPROTO_TCP;
  ask.request.idiag_states = 1u << kTcpListen;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &ask, sizeof ask, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof ask))
    return false;
  const std::uint32_t loopback = htonl(INADDR_LOOPBACK);
  alignas(nlmsghdr) char buffer[16384];
  for (;;) {
    ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    int left = static_cast<int>(n);
    for (const auto* h = reinterpret_cast<const nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) return true;
      if (h->nlmsg_type == NLMSG_ERROR) return false;
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (ntohs(m->id.idiag_sport) != port) continue;
      const LoopbackListener listener{m->idiag_uid, m->idiag_inode};
      const std::uint32_t* a = m->id.idiag_src;
      const bool any = family == AF_INET ? a[0] == 0 : (a[0] | a[1] | a[2] | a[3]) == 0;
      const bool exact = family == AF_INET ? a[0] == loopback
                                           : a[0] == 0 && a[1] == 0 && a[2] == htonl(0xffff) && a[3] == loopback;
      if (exact) out.loopback = listener;
      else if (any) out.any = listener;
    }
  }
}

}  // namespace

std::expected<std::optional<LoopbackListener>, std::string> current_loopback_listener(std::uint16_t port) {
  Listening v4, v6;
  if (ask_kernel_for_listeners(AF_INET, port, v4) && ask_kernel_for_listeners(AF_INET6, port, v6))
    return reached(v4, v6);
  // The tables list every socket of the system; a few MiB hold many thousands.
  constexpr std::size_t kMaxTable = 16 * 1024 * 1024;
  const auto tcp = read_data_file("/proc/net/tcp", kMaxTable);
  const auto tcp6 = read_data_file("/proc/net/tcp6", kMaxTable);
  if (!tcp && !tcp6) return std::unexpected("the socket tables cannot be read: " + tcp.error());
  return loopback_listener(tcp.value_or(""), tcp6.value_or(""), port);
}

std::expected<std::uint16_t, std::string> free_loopback_port() {
  auto listener = listen_tcp("127.0.0.1:0");
  if (!listener) return std::unexpected(listener.error());
  if (listener->port == 0) return std::unexpected("no free port");
  return listener->port;
}

bool loopback_port_answers(std::uint16_t port, std::chrono::milliseconds timeout) {
  return connect_loopback_within(port, timeout).has_value();
}

std::optional<LoopbackListener> loopback_listener(std::string_view tcp, std::string_view tcp6, std::uint16_t port) {
  Listening v4, v6;
  scan_table(tcp, port, false, v4);
  scan_table(tcp6, port, true, v6);
  return reached(v4, v6);
}

bool loopback_port_held_outside_job(std::uint16_t port) {
  const auto found = current_loopback_listener(port);
  if (!found || !*found) return false;
  const std::optional<LoopbackListener>& listener = *found;
  const bool own_user = listener->uid == static_cast<std::uint32_t>(::getuid());
  // The back end's server is in the job's cgroup where there is one: looked at first, that spares
  // the walk through everything below the shell in the usual case. Then the rest of the job, and
  // the shell's own process last (it may hold many descriptors).
  std::set<std::uint32_t> not_holding;  // cgroup members known not to hold it: not read again below
  for (std::uint32_t pid : job_cgroup_processes()) {
    const std::optional<bool> held = process_holds_socket(pid, listener->inode);
    if (held == true) return false;
    if (held) not_holding.insert(pid);
  }
  std::vector<std::uint32_t> holders = job_processes();
  holders.push_back(static_cast<std::uint32_t>(::getpid()));
  bool unreadable = false;
  for (std::uint32_t pid : holders) {
    if (not_holding.contains(pid)) continue;
    const std::optional<bool> held = process_holds_socket(pid, listener->inode);
    if (held == true) return false;
    if (!held) unreadable = true;
  }
  return !(unreadable && own_user);
}

}  // namespace pk::platform
