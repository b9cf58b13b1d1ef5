// Whether something accepts TCP connections on a loopback port: the supervisors and the back-end
// start ask before they start a server or open its pages.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pk::platform {

// Tries one TCP connection to 127.0.0.1:port and closes it at once. True when it was accepted
// within the time-out; false when it was refused, failed or took longer.
bool loopback_port_answers(std::uint16_t port, std::chrono::milliseconds timeout);

// A free loopback port: bound with port 0 and let go at once, so another program may take it
// before it is used. The system's text when none can be had.
std::expected<std::uint16_t, std::string> free_loopback_port();

// A listening TCP socket on the port, as the kernel lists it: its owner, its inode, and what it
// is bound to.
struct PortListener {
  std::uint32_t uid = 0;
  std::uint64_t inode = 0;
  bool ipv6 = false;
  std::array<std::uint8_t, 16> address{};  // the local address in network order; IPv4 in the first 4 bytes
  std::optional<bool> v6_only;             // IPV6_V6ONLY of an IPv6 socket, where the kernel tells it
  bool operator==(const PortListener&) const = default;
};

// Whether a connection to 127.0.0.1 on the listener's port may reach it. Only a listener that
// provably cannot is left out: an IPv4 one bound to an address other than 127.0.0.1 and 0.0.0.0,
// an IPv6 one that is v6-only, or one bound to an address other than ::, ::ffff:127.0.0.1 and
// ::ffff:0.0.0.0 (the IPv4 forms a dual-stack socket receives them by).
bool may_receive_loopback(const PortListener& listener);

// The listeners on the port in the text of the kernel's socket tables (/proc/net/tcp and
// /proc/net/tcp6), which do not tell whether an IPv6 socket is v6-only.
std::vector<PortListener> listeners_in_tables(std::string_view tcp, std::string_view tcp6, std::uint16_t port);

// Every listener on the port now, IPv4 and IPv6: asked of the kernel's socket diagnostics for
// this one port, or where they cannot be asked read from the tables. The error when neither can
// be had.
std::expected<std::vector<PortListener>, std::string> port_listeners(std::uint16_t port);

// Whether something that is not this program's may receive a connection to 127.0.0.1:port now,
// so that no token, page or grant may go there: a listener that may_receive_loopback keeps, held
// neither by one of the job's processes (job.h) nor by the shell's own process, as the socket's
// inode among their descriptors shows. Only where the descriptors of one of them cannot be read,
// and no other holds the socket, does its owner alone decide (another user's socket is foreign,
// this user's is not). False when nobody listens and when the tables cannot be read.
bool loopback_port_held_outside_job(std::uint16_t port);

}  // namespace pk::platform
