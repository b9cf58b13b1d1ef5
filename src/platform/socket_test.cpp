#include "platform/socket.h"

#include <gtest/gtest.h>

#include <thread>

namespace pk::platform {
namespace {

using namespace std::chrono_literals;

TEST(LoopbackExchange, TheAnswerToTheCloseAndTheFailures) {
  auto listener = listen_tcp("127.0.0.1:0");
  ASSERT_TRUE(listener);
  // Answers the first connection after its request and closes; keeps the second one silent.
  std::thread server([&] {
    for (int n = 0; n < 2; ++n) {
      std::vector<PollItem> items{{listener->socket.fd()}};
      wait_for_events(items, 10s);
      Socket c = accept_connection(listener->socket);
      set_blocking(c, true);
      char buf[64];
      std::string request;
      while (request.size() < 4) {
        const auto r = read_some(c, buf, sizeof buf);
        if (r.failed || r.count == 0) break;
        request.append(buf, r.count);
      }
      if (n == 0) {
        write_all(c, "got " + request);
      } else {
        std::this_thread::sleep_for(1s);  // longer than the client's read time-out
      }
    }
  });
  EXPECT_EQ(exchange_with_loopback(listener->port, "ping", 500ms, 5s), "got ping");
  const auto silent = exchange_with_loopback(listener->port, "ping", 500ms, 200ms);
  ASSERT_FALSE(silent);
  EXPECT_FALSE(silent.error().setting_timeout);
  EXPECT_EQ(silent.error().text, "timed out");
  server.join();

  // Nobody listens any more: the connection is refused.
  listener->socket.reset();
  const auto refused = exchange_with_loopback(listener->port, "ping", 500ms, 1s);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().text.empty());
}

}  // namespace
}  // namespace pk::platform
