#include "platform/socket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace pk::platform {
namespace {

using namespace std::chrono_literals;

// The next connection to the listener, waited for, as a blocking socket.
Socket accept_one_blocking(const Listener& listener) {
  std::vector<PollItem> items{{listener.socket.fd()}};
  wait_for_events(items, 10s);
  Socket c = accept_connection(listener.socket);
  set_blocking(c, true);
  return c;
}

TEST(LoopbackExchange, TheAnswerToTheCloseAndTheFailures) {
  auto listener = listen_tcp("127.0.0.1:0");
  ASSERT_TRUE(listener);
  // Answers the first connection after its request and closes; keeps the second one silent.
  std::thread server([&] {
    for (int n = 0; n < 2; ++n) {
      Socket c = accept_one_blocking(*listener);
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
  EXPECT_EQ(exchange_with_loopback(listener->port, "ping", {500ms, 5s, 10s, 64}), "got ping");
  const auto silent = exchange_with_loopback(listener->port, "ping", {500ms, 200ms, 10s, 64});
  ASSERT_FALSE(silent);
  EXPECT_FALSE(silent.error().setting_timeout);
  EXPECT_EQ(silent.error().text, "timed out");
  server.join();

  // Nobody listens any more: the connection is refused.
  listener->socket.reset();
  const auto refused = exchange_with_loopback(listener->port, "ping", {500ms, 1s, 10s, 64});
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().text.empty());
}

// A peer that answers without end, or a byte now and then: the exchange ends at its limit of
// bytes or at its total time, whatever each single read does.
TEST(LoopbackExchange, EndlessAndTricklingPeersEndAtTheLimits) {
  auto listener = listen_tcp("127.0.0.1:0");
  ASSERT_TRUE(listener);
  std::atomic<bool> done{false};
  std::thread server([&] {
    for (int n = 0; n < 2; ++n) {
      Socket c = accept_one_blocking(*listener);
      set_io_timeout(c, 200ms);
      const std::string block(64 * 1024, 'x');
      // The first peer writes until the client goes; the second a byte every 50 ms.
      while (!done.load() && write_all(c, n == 0 ? std::string_view(block) : std::string_view("x")))
        if (n == 1) std::this_thread::sleep_for(50ms);
    }
  });
  const auto endless = exchange_with_loopback(listener->port, "ping", {500ms, 5s, 60s, 1024 * 1024});
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error().text, "the answer is larger than 1048576 bytes");
  // Each byte comes well within the read time-out; only the total ends it.
  const auto trickle = exchange_with_loopback(listener->port, "ping", {500ms, 5s, 400ms, 1024 * 1024});
  ASSERT_FALSE(trickle);
  EXPECT_EQ(trickle.error().text, "timed out");
  done = true;
  server.join();
}

// A connected pair on loopback: the writer's end and the reader's end.
std::pair<Socket, Socket> loopback_pair() {
  auto listener = listen_tcp("127.0.0.1:0");
  EXPECT_TRUE(listener);
  auto writer = connect_loopback(listener->port);
  EXPECT_TRUE(writer);
  std::vector<PollItem> items{{listener->socket.fd()}};
  wait_for_events(items, 10s);
  Socket reader = accept_connection(listener->socket);
  set_blocking(reader, true);
  set_io_timeout(reader, 20s);
  return {std::move(*writer), std::move(reader)};
}

TEST(WriteAllWithin, PiecesArriveWholeAndInOrderThroughAFullBuffer) {
  // Far more than the socket buffers hold, so the write waits and resumes inside a piece.
  std::string large(24 << 20, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 13 + i / 4099);
  const std::vector<std::string_view> pieces = {"head ", "", large, "\r\n", "tail"};
  auto [writer, reader] = loopback_pair();
  std::string received;
  std::thread read_in_small_pieces([&] {
    char buf[7000];
    for (;;) {
      const auto r = read_some(reader, buf, sizeof buf);
      if (r.failed || r.count == 0) return;
      received.append(buf, r.count);
    }
  });
  EXPECT_TRUE(write_all_within(writer, pieces, {}));
  shutdown_write(writer);
  read_in_small_pieces.join();
  EXPECT_TRUE(received == "head " + large + "\r\ntail") << received.size();
}

TEST(WriteAllWithin, AWriteToAPeerThatStoppedReadingEnds) {
  const std::string large(64 << 20, 'x');  // more than the socket buffers take
  const std::vector<std::string_view> pieces = {large};
  auto cancel = make_wake_pipe();
  ASSERT_TRUE(cancel);
  struct Case {
    const char* name;
    std::chrono::milliseconds idle_timeout, deadline_in;
    bool cancelled_while_waiting;
  };
  const std::chrono::milliseconds never = 1h;  // longer than the test
  const Case cases[] = {
      {"idle time-out", 300ms, never, false},
      {"deadline", never, 300ms, false},
      {"cancelled while waiting", never, never, true},
  };
  for (const Case& c : cases) {
    auto [writer, reader] = loopback_pair();
    WriteLimits limits{.idle_timeout = c.idle_timeout, .deadline = std::chrono::steady_clock::now() + c.deadline_in};
    std::thread canceller;
    if (c.cancelled_while_waiting) {
      limits.cancel_fd = cancel->read_end.fd();
      canceller = std::thread([&] {
        std::this_thread::sleep_for(300ms);
        signal_wake_pipe(*cancel);
      });
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(write_all_within(writer, pieces, limits)) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << c.name;
    if (canceller.joinable()) canceller.join();
  }

  // Once cancelled, a write still takes what the socket takes at once, but it never waits.
  auto [writer, reader] = loopback_pair();
  const WriteLimits cancelled{.cancel_fd = cancel->read_end.fd()};
  EXPECT_TRUE(write_all_within(writer, std::vector<std::string_view>{"fits"}, cancelled));
  EXPECT_FALSE(write_all_within(writer, pieces, cancelled));

  // A peer that has gone fails the write.
  auto [to_gone, gone] = loopback_pair();
  gone.reset();
  EXPECT_FALSE(write_all_within(to_gone, pieces, {}));
}

}  // namespace
}  // namespace pk::platform
