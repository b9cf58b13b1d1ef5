// Whether something accepts TCP connections on a loopback port: the supervisors and the back-end
// start ask before they start a server or open its pages.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace pk::platform {

// Tries one TCP connection to 127.0.0.1:port and closes it at once. True when it was accepted
// within the time-out; false when it was refused, failed or took longer.
bool loopback_port_answers(std::uint16_t port, std::chrono::milliseconds timeout);

// A free loopback port: bound with port 0 and let go at once, so another program may take it
// before it is used. The system's text when none can be had.
std::expected<std::uint16_t, std::string> free_loopback_port();

// The listening socket that receives a connection to 127.0.0.1:port: its owner and its inode.
struct LoopbackListener {
  std::uint32_t uid = 0;
  std::uint64_t inode = 0;
  bool operator==(const LoopbackListener&) const = default;
};

// The listener, from the kernel's socket tables (the text of /proc/net/tcp and /proc/net/tcp6): one
// bound to 127.0.0.1 (or to ::ffff:127.0.0.1) before one bound to every address (0.0.0.0 or ::).
// Nothing when none listens.
std::optional<LoopbackListener> loopback_listener(std::string_view tcp, std::string_view tcp6, std::uint16_t port);

// The listener on the port now, as loopback_listener picks it: asked of the kernel's socket
// diagnostics, which list the listeners alone, or where they cannot be asked read from the tables.
// The error when neither can be had.
std::expected<std::optional<LoopbackListener>, std::string> current_loopback_listener(std::uint16_t port);

// Whether what listens on 127.0.0.1:port now is not this program's, so that no token, page or
// grant may go to it: the socket is held neither by one of the job's processes (job.h) nor by the
// shell's own process, as the socket's inode among their descriptors shows. Only where the
// descriptors of one of them cannot be read, and no other holds the socket, does its owner alone
// decide (another user's socket is taken, this user's is not). False when nobody listens and
// when the tables cannot be read.
bool loopback_port_held_outside_job(std::uint16_t port);

}  // namespace pk::platform
