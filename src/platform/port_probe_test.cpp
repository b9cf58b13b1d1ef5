#include "platform/port_probe.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/socket.h"
#include "platform/testing/other_user_listener.h"

namespace pk::platform {
namespace {

// One line of a socket table: local address:port, state and uid; the rest as the kernel writes it.
std::string socket_table_line(const std::string& local, const std::string& state, int uid) {
  return "   0: " + local + " 00000000:0000 " + state + " 00000000:00000000 00:00000000 00000000  " +
         std::to_string(uid) + "        0 236994 1 0000000000000000 100 0 0 10 0\n";
}

const std::string kTableHead =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

TEST(LoopbackListenerUid, TheListenerThatTakesTheConnectionIsFound) {
  // Port 4123 is 101B; 127.0.0.1 is written as the machine holds the word (little-endian here).
  const std::string v4_loopback = "0100007F:101B", v4_any = "00000000:101B";
  const std::string v6_any = "00000000000000000000000000000000:101B";
  const std::string v6_mapped = "0000000000000000FFFF00000100007F:101B";
  const struct {
    const char* what;
    std::string tcp, tcp6;
    std::optional<std::uint32_t> want;
  } cases[] = {
      {"nothing listens", "", "", std::nullopt},
      {"one on 127.0.0.1", socket_table_line(v4_loopback, "0A", 1000), "", 1000},
      {"a connection, not a listener", socket_table_line(v4_loopback, "01", 1000), "", std::nullopt},
      {"another port", socket_table_line("0100007F:101C", "0A", 1000), "", std::nullopt},
      {"127.0.0.1 before every address", socket_table_line(v4_any, "0A", 7) + socket_table_line(v4_loopback, "0A", 0),
       "", 0},
      {"every address", socket_table_line(v4_any, "0A", 7), "", 7},
      {"every address of IPv6", "", socket_table_line(v6_any, "0A", 8), 8},
      {"the mapped loopback before every address", "", socket_table_line(v6_any, "0A", 8) + socket_table_line(v6_mapped, "0A", 9), 9},
      {"a line cut short", "   0: 0100007F:101B 00000000:0000 0A\n", "", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(loopback_listener_uid(kTableHead + c.tcp, kTableHead + c.tcp6, 4123), c.want) << c.what;
}

TEST(LoopbackListenerUid, ThisUsersListenerIsNotTakenAndAnotherUsersIs) {
  auto own = listen_tcp("127.0.0.1:0");
  ASSERT_TRUE(own);
  EXPECT_FALSE(loopback_port_taken_by_other_user(own->port));
  const std::uint16_t port = own->port;
  own->socket.reset();
  EXPECT_FALSE(loopback_port_taken_by_other_user(port));  // nobody listens
  OtherUserListener other(port);
  if (!other.available()) GTEST_SKIP() << "needs root to listen as another user";
  EXPECT_TRUE(loopback_port_taken_by_other_user(port));
}

}  // namespace
}  // namespace pk::platform
