/*
 * Checks the head parser as a plain function and the server through real loopback sockets. In the
 * socket tests a fixture starts a server on a port the system picks, a raw client writes request
 * bytes by hand, the test thread plays the worker, and the client then compares the bytes that
 * came back. Reading to the end returns only once the connection ends or fails, so it comes after
 * the answer is complete. Where client and worker would wait for each other, one of them runs on a
 * second thread.
 */
#include "relay/http_server.h"

#include "platform/testing/process_figures.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <future>
#include <thread>

namespace pk::relay {
namespace {

TEST(ParseRequestHead, AcceptedHeads) {
  // The blank line that ends a head is left out, as the parser expects. The spaces around the
  // X-Relay-Url value and the tab before b must be trimmed, while %41 in the target must stay
  // undecoded.
  auto head = parse_request_head(
      "POST /fetch?x=%41 HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Relay-Url:   https://h/  \r\nx-a:\tb\r\n"
      "Content-Length: 5\r\nExpect: 100-Continue\r\n");
  ASSERT_TRUE(head) << head.error();
  EXPECT_EQ(head->method, "POST");
  EXPECT_EQ(head->target, "/fetch?x=%41");
  EXPECT_EQ(head->minor_version, 1);
  const HeaderList expected = {{"Host", "127.0.0.1"}, {"X-Relay-Url", "https://h/"}, {"x-a", "b"},
                               {"Content-Length", "5"}, {"Expect", "100-Continue"}};
  EXPECT_EQ(head->headers, expected);
  EXPECT_EQ(head->framing, BodyFraming::kLength);
  EXPECT_EQ(head->content_length, 5u);
  EXPECT_TRUE(head->expect_continue);

  // Bare line feeds, leading empty lines, HTTP/1.0 (no interim answers), chunked framing.
  head = parse_request_head("\r\n\nGET / HTTP/1.0\nExpect: 100-continue\n");
  ASSERT_TRUE(head) << head.error();
  EXPECT_EQ(head->minor_version, 0);
  EXPECT_FALSE(head->expect_continue);
  EXPECT_EQ(head->framing, BodyFraming::kNone);
  head = parse_request_head("PUT /download HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->framing, BodyFraming::kChunked);
  // A repeated Content-Length is accepted only because both values agree; RefusedHeads has the
  // pair 5 and 6.
  head = parse_request_head("POST /f HTTP/1.1\r\nContent-Length: 7\r\nContent-Length: 7\r\n");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->content_length, 7u);
}

TEST(ParseRequestHead, RefusedHeads) {
  // The request line's faults come first, then those of the fields, then framings that leave the
  // body's end unclear. The literal with \x01 is split because \x01c would be read as a single
  // character.
  const char* heads[] = {
      "",
      "GET\r\n",
      "GET /\r\n",
      "GET / HTTP/2.0\r\n",
      "GET  / HTTP/1.1\r\n",
      "GET / HTTP/1.1 x\r\n",
      "G(T / HTTP/1.1\r\n",
      "GET /\x01 HTTP/1.1\r\n",
      "GET / HTTP/1.1\r\nNo colon here\r\n",
      "GET / HTTP/1.1\r\nBad Name: x\r\n",
      "GET / HTTP/1.1\r\nA: b\r\n folded\r\n",
      "GET / HTTP/1.1\r\nA: b\x01" "c\r\n",
      "POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n",
      "POST / HTTP/1.1\r\nContent-Length: -5\r\n",
      "POST / HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n",
      "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n",
  };
  for (const char* h : heads) EXPECT_FALSE(parse_request_head(h)) << h;
}

// A raw client of the server under test.
class Client {
 public:
  explicit Client(std::uint16_t port) {
    auto s = platform::connect_loopback(port);
    EXPECT_TRUE(s) << s.error();
    if (s) socket_ = std::move(*s);
    // Bounds each wait, so a server that neither answers nor closes fails the test instead of
    // hanging it.
    platform::set_io_timeout(socket_, std::chrono::seconds(20));
  }
  bool send(std::string_view bytes) { return platform::write_all(socket_, bytes); }
  // Everything until the server closes the connection.
  std::string read_all() {
    std::string out;
    char buf[65536];
    for (;;) {
      auto r = platform::read_some(socket_, buf, sizeof buf);
      // A failed read and an orderly close look the same to the caller, which gets whatever
      // arrived; a cut answer shows only when the text is compared.
      if (r.failed || r.count == 0) return out;
      out.append(buf, r.count);
    }
  }
  // Reads until text has arrived (or the connection ends).
  std::string read_until(std::string_view text) {
    std::string out;
    char buf[4096];
    // Searches all that has arrived, so a text split over two reads is found. The result may run
    // past the text when more bytes came in the same read.
    while (out.find(text) == std::string::npos) {
      auto r = platform::read_some(socket_, buf, sizeof buf);
      if (r.failed || r.count == 0) break;
      out.append(buf, r.count);
    }
    return out;
  }
  void close() { socket_.reset(); }

 private:
  platform::Socket socket_;
};

class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerTimings t;
    t.head_timeout = std::chrono::seconds(20);
    t.io_timeout = std::chrono::seconds(20);
    auto s = HttpServer::listen("127.0.0.1:0", t);
    ASSERT_TRUE(s) << s.error();
    server = *s;
  }
  void TearDown() override { server->stop(); }

  // The next request, taken on this thread.
  Request next() {
    // Blocks until a client's complete head is queued. A Request can be moved but not copied, so
    // the caller becomes the one whose drop closes the connection.
    auto r = server->next_request();
    EXPECT_TRUE(r) << r.error();
    return std::move(*r);
  }

  std::shared_ptr<HttpServer> server;
};

TEST_F(HttpServerTest, BodyIsReadOnlyUpToTheLimit) {
  // The rest of a large body stays unread; the client still gets the whole answer and the close.
  const std::string body(2 * 1024 * 1024, 'b');
  Client c(server->port());
  // Sent from a second thread because 2 MiB may not fit the socket buffers, and the send could
  // then block before the worker below has answered. Its result is not checked: the server may
  // close before it has taken everything.
  auto sender = std::async(std::launch::async, [&] {
    return c.send("POST /fetch HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  });
  {
    Request r = next();
    EXPECT_EQ(r.method(), "POST");
    EXPECT_EQ(r.target(), "/fetch");
    auto got = r.read_body(10);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, "bbbbbbbbbb");
    EXPECT_TRUE(r.respond(403, {{"X-Relay-Error", "forbidden"}}, ""));
  }
  const std::string answer = c.read_all();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 403 Forbidden\r\n")) << answer;
  EXPECT_NE(answer.find("\r\nX-Relay-Error: forbidden\r\n"), std::string::npos);
  EXPECT_NE(answer.find("\r\nContent-Length: 0\r\n"), std::string::npos);
  EXPECT_NE(answer.find("\r\nConnection: close\r\n\r\n"), std::string::npos);
  sender.wait();
}

TEST_F(HttpServerTest, ContinueOnlyAtTheFirstBodyRead) {
  {
    // A request refused without reading its body must get no interim answer, so the first bytes
    // back are already the 403.
    Client c(server->port());
    c.send("POST /fetch HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n");
    Request r = next();
    EXPECT_TRUE(r.respond(403, {}, ""));
    EXPECT_TRUE(c.read_all().starts_with("HTTP/1.1 403 "));
  }
  Client c(server->port());
  c.send("POST /fetch HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n");
  Request r = next();
  // This client holds its body back until the interim answer arrives, while read_body waits for
  // those three bytes, so the two must run at the same time.
  std::thread client([&] {
    EXPECT_EQ(c.read_until("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    c.send("abc");
  });
  auto body = r.read_body(100);
  // Joined before the ASSERT, which returns on failure: destroying a thread that is still joinable
  // ends the process.
  client.join();
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(*body, "abc");
  EXPECT_TRUE(r.respond(200, {}, "ok"));
  EXPECT_EQ(c.read_all(), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
}

TEST_F(HttpServerTest, ChunkedBodiesAndAnswers) {
  Client c(server->port());
  c.send("POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4;ext=1\r\nWiki\r\n5\r\npedia\r\n0\r\nT: x\r\n\r\n");
  {
    Request r = next();
    auto body = r.read_body(1000);
    ASSERT_TRUE(body) << body.error();
    // 4 + 5 bytes of chunk data; the extension after the first size and the trailer field T leave
    // no trace in the body.
    EXPECT_EQ(*body, "Wikipedia");
    ASSERT_TRUE(r.start_response(200, {}, std::nullopt));
    EXPECT_TRUE(r.write_body("hello "));
    EXPECT_TRUE(r.write_body(std::string(20, 'z')));
    EXPECT_TRUE(r.end_response());
  }
  // Chunk sizes are hexadecimal: "hello " is 6 bytes, and the 20 z's are announced as 14.
  EXPECT_EQ(c.read_all(),
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
            "6\r\nhello \r\n14\r\nzzzzzzzzzzzzzzzzzzzz\r\n0\r\n\r\n");

  // The limit cuts a chunked body too; an HTTP/1.0 client gets a close-delimited stream.
  Client d(server->port());
  d.send("POST /x HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWiki\r\n5\r\npedia\r\n0\r\n\r\n");
  {
    Request r = next();
    auto body = r.read_body(6);
    ASSERT_TRUE(body);
    // The limit of 6 takes the whole first chunk of 4 bytes and 2 bytes of the second.
    EXPECT_EQ(*body, "Wikipe");
    ASSERT_TRUE(r.start_response(200, {}, std::nullopt));
    EXPECT_TRUE(r.write_body("raw"));
    EXPECT_TRUE(r.end_response());
  }
  EXPECT_EQ(d.read_all(), "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nraw");
}

TEST_F(HttpServerTest, BadClientsNeverReachAWorker) {
  // Garbage gets 400 from the server itself; a head too large too.
  Client garbage(server->port());
  // The length is given because the bytes contain a NUL, at which a plain C string would end: 5
  // bytes, then 6 for " hello", then 4 for the line ends.
  garbage.send(std::string("\x16\x03\x01\x02\x00 hello\r\n\r\n", 15));
  EXPECT_TRUE(garbage.read_all().starts_with("HTTP/1.1 400 Bad Request\r\n"));
  Client huge(server->port());
  // No blank line ever ends this head, so the refusal must come from its size alone.
  huge.send("GET / HTTP/1.1\r\nX: " + std::string(kMaxRequestHeadBytes, 'a'));
  EXPECT_TRUE(huge.read_all().starts_with("HTTP/1.1 400 "));
  // Clients that stall inside their head or leave early hold nothing.
  std::vector<Client> stalled;
  // Eight is well below kMaxUnfinishedHeads, so these connections are still open while the good
  // request is served.
  for (int i = 0; i < 8; ++i) {
    stalled.emplace_back(server->port());
    stalled.back().send("POST /fetch HTTP/1.1\r\nX-Relay");
  }
  Client gone(server->port());
  gone.send("POST /fetch HTT");
  gone.close();

  Client good(server->port());
  good.send("GET /ok HTTP/1.1\r\n\r\n");
  Request r = next();
  EXPECT_EQ(r.target(), "/ok");
  EXPECT_EQ(server->queued_requests(), 0u);
}

TEST_F(HttpServerTest, ClientLeavingMidBodyIsAReadError) {
  Client c(server->port());
  // 11 of the promised 1000 bytes. The read limit of 4096 lies above both, so read_body cannot
  // succeed early with what it has.
  c.send("POST /fetch HTTP/1.1\r\nContent-Length: 1000\r\n\r\nonly a part");
  Request r = next();
  c.close();
  auto body = r.read_body(4096);
  ASSERT_FALSE(body);
  EXPECT_FALSE(body.error().empty());
}

TEST(HttpServerListen, FailureIsTheSystemsText) {
  auto s = HttpServer::listen("203.0.113.7:0");  // not an address of this machine
  ASSERT_FALSE(s);
  EXPECT_FALSE(s.error().empty());
  EXPECT_FALSE(HttpServer::listen("127.0.0.1:x"));
}

TEST_F(HttpServerTest, StopEndsWaitingWorkers) {
  auto waiting = std::async(std::launch::async, [&] { return server->next_request().has_value(); });
  // The other thread may or may not be waiting yet; next_request must report an error in either
  // order. TearDown calls stop again, so a second call has to be harmless.
  server->stop();
  EXPECT_FALSE(waiting.get());
  EXPECT_FALSE(server->next_request());
}

TEST_F(HttpServerTest, OutOfDescriptorsTheServerDropsWaitingConnectionsWithoutSpinning) {
  // The rest of the process has taken every descriptor: a new connection cannot be accepted. It
  // is dropped with the server's spare descriptor instead of keeping the listener ready for ever.
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  const rlimit saved = limit;
  // A limit just above the present count keeps the filler loop short. Only the soft limit changes,
  // so it can be raised again without privileges.
  limit.rlim_cur = pk::testing::open_descriptor_count() + 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  // Created before the filler takes the remaining descriptors; afterwards the test could not open
  // a socket itself.
  platform::Socket client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(client.valid());
  std::vector<platform::UniqueFd> filler;
  for (;;) {
    platform::UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) break;
    filler.push_back(std::move(fd));
  }

  const auto wall_start = std::chrono::steady_clock::now();
  const auto cpu_start = pk::testing::cpu_time_used();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(server->port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Succeeds without an accept, since the system completes the handshake for a listening socket on
  // its own.
  ASSERT_EQ(::connect(client.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  platform::set_io_timeout(client, std::chrono::seconds(10));
  char byte;
  const platform::ReadResult r = platform::read_some(client, &byte, 1);
  EXPECT_TRUE(r.count == 0 && (!r.failed || r.error != "timed out")) << r.error;  // closed, not left waiting
  // Gives a busy loop time to show: over roughly one second of wall time, the check below allows
  // about 250 ms of CPU time.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const auto cpu = pk::testing::cpu_time_used() - cpu_start;
  EXPECT_LT(cpu, (std::chrono::steady_clock::now() - wall_start) / 4) << "CPU " << cpu.count() << " us";

  filler.clear();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  // With descriptors free again, the same server must resume accepting without a restart.
  Client later(server->port());
  ASSERT_TRUE(later.send("GET /after HTTP/1.1\r\n\r\n"));
  Request req = next();
  EXPECT_EQ(req.target(), "/after");
  EXPECT_TRUE(req.respond(200, {}, "ok"));
}

}  // namespace
}  // namespace pk::relay
