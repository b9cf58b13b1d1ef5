#include "platform/port_probe.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <set>
#include <string>

#include "platform/files.h"
#include "platform/job.h"
#include "platform/proc_tree.h"
#include "platform/socket.h"
#include "platform/unique_fd.h"

namespace pk::platform {

namespace {

// The address of a listener as a table prints it: each 32-bit word of the address in hexadecimal
// as the machine holds the word, so the word's bytes in memory are the address's bytes in network
// order (127.0.0.1 reads "0100007F" on a little-endian machine). False when it is not that.
bool parse_table_address(std::string_view hex, bool ipv6, std::array<std::uint8_t, 16>& out) {
  const std::size_t words = ipv6 ? 4 : 1;
  if (hex.size() != words * 8) return false;
  for (std::size_t w = 0; w < words; ++w) {
    std::uint32_t word = 0;
    const char* begin = hex.data() + w * 8;
    const auto [end, ec] = std::from_chars(begin, begin + 8, word, 16);
    if (ec != std::errc() || end != begin + 8) return false;
    std::memcpy(out.data() + w * 4, &word, sizeof word);
  }
  return true;
}

// The table's LISTEN sockets on the port: the fields of a line are the slot, local address:port,
// remote address:port, state (0A: listening), queues, timer, retransmits, uid, time-out and inode.
void scan_table(std::string_view table, std::uint16_t port, bool ipv6, std::vector<PortListener>& out) {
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
    PortListener listener;
    listener.ipv6 = ipv6;
    const std::string_view uid_text = fields[7], inode_text = fields[9];
    if (std::from_chars(uid_text.data(), uid_text.data() + uid_text.size(), listener.uid).ec != std::errc() ||
        std::from_chars(inode_text.data(), inode_text.data() + inode_text.size(), listener.inode).ec != std::errc() ||
        !parse_table_address(local.substr(0, colon), ipv6, listener.address))
      continue;
    out.push_back(listener);
  }
}

// The TCP state of a listening socket, as the kernel numbers its states.
constexpr unsigned kTcpListen = 10;

// The request for the listening sockets of one family whose local port is `port`: the state mask
// and a filter program the kernel runs on each socket, so it sends back only those (the tables
// and an unfiltered request list every listener of every user). The program is two comparisons,
// port >= p and port <= p, each an operation followed by the port; a comparison that fails jumps
// past the program's end, which rejects the socket, and running off its end accepts it.
struct ListenerRequest {
  nlmsghdr head;
  inet_diag_req_v2 request;
  nlattr filter_head;
  inet_diag_bc_op filter[4];
};

ListenerRequest listener_request(int family, std::uint16_t port) {
  ListenerRequest ask{};
  ask.head.nlmsg_len = sizeof ask;
  ask.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.head.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  ask.request.sdiag_family = static_cast<std::uint8_t>(family);
  ask.request.sdiag_protocol = IPPROTO_TCP;
  ask.request.idiag_states = 1u << kTcpListen;
  ask.filter_head.nla_type = INET_DIAG_REQ_BYTECODE;
  ask.filter_head.nla_len = static_cast<std::uint16_t>(NLA_HDRLEN + sizeof ask.filter);
  constexpr std::uint16_t kProgram = sizeof ask.filter;
  ask.filter[0] = {INET_DIAG_BC_S_GE, 8, static_cast<std::uint16_t>(kProgram + 4)};
  ask.filter[1] = {0, 0, port};
  ask.filter[2] = {INET_DIAG_BC_S_LE, 8, static_cast<std::uint16_t>(kProgram - 8 + 4)};
  ask.filter[3] = {0, 0, port};
  return ask;
}
static_assert(sizeof(ListenerRequest) == sizeof(nlmsghdr) + sizeof(inet_diag_req_v2) + NLA_HDRLEN + 16,
              "the request is sent as one block without padding");

// Whether the kernel's answer on an IPv6 listener says it is v6-only (the attribute it adds for
// listening sockets); nothing when the answer carries none.
std::optional<bool> v6_only_of(const nlmsghdr* h) {
  const std::size_t header = NLMSG_LENGTH(sizeof(inet_diag_msg));
  const auto* base = reinterpret_cast<const char*>(h);
  for (std::size_t at = NLMSG_ALIGN(header); at + NLA_HDRLEN <= h->nlmsg_len;) {
    nlattr a;
    std::memcpy(&a, base + at, sizeof a);
    if (a.nla_len < NLA_HDRLEN || at + a.nla_len > h->nlmsg_len) break;
    if ((a.nla_type & NLA_TYPE_MASK) == INET_DIAG_SKV6ONLY && a.nla_len >= NLA_HDRLEN + 1)
      return base[at + NLA_HDRLEN] != 0;
    at += NLA_ALIGN(a.nla_len);
  }
  return std::nullopt;
}

// The listening sockets of one family on the port, asked of the kernel's socket diagnostics.
// False when the kernel cannot be asked.
bool ask_kernel_for_listeners(int family, std::uint16_t port, std::vector<PortListener>& out) {
  const UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd) return false;
  const ListenerRequest ask = listener_request(family, port);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &ask, sizeof ask, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof ask))
    return false;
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
      // The filter already chose the port; a kernel that ignored it is not taken at its word.
      if (ntohs(m->id.idiag_sport) != port || m->idiag_family != family) continue;
      PortListener listener;
      listener.uid = m->idiag_uid;
      listener.inode = m->idiag_inode;
      listener.ipv6 = family == AF_INET6;
      std::memcpy(listener.address.data(), m->id.idiag_src, listener.ipv6 ? 16 : 4);
      if (listener.ipv6) listener.v6_only = v6_only_of(h);
      out.push_back(listener);
    }
  }
}

// The IPv4 addresses a connection to 127.0.0.1 reaches a listener by: 127.0.0.1 and 0.0.0.0.
bool reached_by_loopback_v4(const std::uint8_t* a) {
  return (a[0] == 127 && a[1] == 0 && a[2] == 0 && a[3] == 1) || (a[0] | a[1] | a[2] | a[3]) == 0;
}

}  // namespace

bool may_receive_loopback(const PortListener& l) {
  const std::uint8_t* a = l.address.data();
  if (!l.ipv6) return reached_by_loopback_v4(a);
  if (l.v6_only == true) return false;
  const bool zero_prefix = std::all_of(a, a + 10, [](std::uint8_t b) { return b == 0; });
  if (!zero_prefix) return false;
  // :: takes IPv4 connections too; ::ffff:a.b.c.d is the IPv4 address a.b.c.d.
  if (a[10] == 0 && a[11] == 0) return std::all_of(a + 12, a + 16, [](std::uint8_t b) { return b == 0; });
  return a[10] == 0xff && a[11] == 0xff && reached_by_loopback_v4(a + 12);
}

std::vector<PortListener> listeners_in_tables(std::string_view tcp, std::string_view tcp6, std::uint16_t port) {
  std::vector<PortListener> out;
  scan_table(tcp, port, false, out);
  scan_table(tcp6, port, true, out);
  return out;
}

std::expected<std::vector<PortListener>, std::string> port_listeners(std::uint16_t port) {
  std::vector<PortListener> found;
  if (ask_kernel_for_listeners(AF_INET, port, found) && ask_kernel_for_listeners(AF_INET6, port, found)) return found;
  // The tables list every socket of the system; a few MiB hold many thousands.
  constexpr std::size_t kMaxTable = 16 * 1024 * 1024;
  const auto tcp = read_data_file("/proc/net/tcp", kMaxTable);
  const auto tcp6 = read_data_file("/proc/net/tcp6", kMaxTable);
  if (!tcp && !tcp6) return std::unexpected("the socket tables cannot be read: " + tcp.error());
  return listeners_in_tables(tcp.value_or(""), tcp6.value_or(""), port);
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

bool loopback_port_held_outside_job(std::uint16_t port) {
  const auto found = port_listeners(port);
  if (!found) return false;
  // The back end's server is in the job's cgroup where there is one: looked at first, that spares
  // the walk through everything below the shell in the usual case. Then the rest of the job, and
  // the shell's own process last (it may hold many descriptors); read once, for every listener.
  std::optional<std::vector<std::uint32_t>> cgroup, others;
  for (const PortListener& listener : *found) {
    if (!may_receive_loopback(listener)) continue;
    if (!cgroup) cgroup = job_cgroup_processes();
    std::set<std::uint32_t> not_holding;  // cgroup members known not to hold it: not read again below
    bool held = false;
    for (std::uint32_t pid : *cgroup) {
      const std::optional<bool> holds = process_holds_socket(pid, listener.inode);
      if (holds == true) {
        held = true;
        break;
      }
      if (holds) not_holding.insert(pid);
    }
    if (held) continue;
    if (!others) {
      others = job_processes();
      others->push_back(static_cast<std::uint32_t>(::getpid()));
    }
    bool unreadable = false;
    for (std::uint32_t pid : *others) {
      if (not_holding.contains(pid)) continue;
      const std::optional<bool> holds = process_holds_socket(pid, listener.inode);
      if (holds == true) {
        held = true;
        break;
      }
      if (!holds) unreadable = true;
    }
    if (held) continue;
    // Nobody of the program's holds it; where one's descriptors could not be read, this user's
    // own socket may be that one's.
    if (!(unreadable && listener.uid == static_cast<std::uint32_t>(::getuid()))) return true;
  }
  return false;
}

}  // namespace pk::platform
