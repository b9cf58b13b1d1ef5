// Whether something accepts TCP connections on a loopback port: the supervisors and the back-end
// start ask before they start a server or open its pages.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace pk::platform {

// Tries one TCP connection to 127.0.0.1:port and closes it at once. True when it was accepted
// within the time-out; false when it was refused, failed or took longer.
bool loopback_port_answers(std::uint16_t port, std::chrono::milliseconds timeout);

// The user whose socket receives a connection to 127.0.0.1:port, from the kernel's socket tables
// (the text of /proc/net/tcp and /proc/net/tcp6): a listener bound to 127.0.0.1 (or to
// ::ffff:127.0.0.1) before one bound to every address (0.0.0.0 or ::). Nothing when none listens.
std::optional<std::uint32_t> loopback_listener_uid(std::string_view tcp, std::string_view tcp6, std::uint16_t port);

// Whether a process of another user listens on 127.0.0.1:port now, so that whatever answers
// there is not this program's: no token, page or grant may go to it. False when nobody listens,
// when this user's process does, and when the tables cannot be read.
bool loopback_port_taken_by_other_user(std::uint16_t port);

}  // namespace pk::platform
