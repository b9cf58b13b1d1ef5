#include "platform/port_probe.h"

#include "platform/socket.h"

namespace pk::platform {

bool loopback_port_answers(std::uint16_t port, std::chrono::milliseconds timeout) {
  return connect_loopback_within(port, timeout).has_value();
}

}  // namespace pk::platform
