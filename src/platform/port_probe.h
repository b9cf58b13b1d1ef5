// Whether something accepts TCP connections on a loopback port: the supervisors and the back-end
// start ask before they start a server or open its pages.
#pragma once

#include <chrono>
#include <cstdint>

namespace pk::platform {

// Tries one TCP connection to 127.0.0.1:port and closes it at once. True when it was accepted
// within the time-out; false when it was refused, failed or took longer.
bool loopback_port_answers(std::uint16_t port, std::chrono::milliseconds timeout);

}  // namespace pk::platform
