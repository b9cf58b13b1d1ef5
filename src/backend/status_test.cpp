/*
 * Checks how a back-end status is obtained and read, from raw text up to a complete fetch. The
 * first tests feed strings to the parser, the value helpers and the HTTP answer reader. The fetch
 * tests then use a sandboxed back end whose port is moved to a one-shot server, a foreign listener
 * or a port nobody listens on. They tell the two routes apart by the result, the log lines and the
 * journal: the sandbox's status command reports 60 pending, a number no HTTP answer here carries.
 */
#include "backend/status.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "backend/backend_test_support.h"
#include "backend/supervise.h"
#include "platform/socket.h"
#include "platform/testing/other_user_listener.h"

namespace pk::backend {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::BackendSandbox;
using test_support::log_lines;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(ParseStatus, ReadsEveryMemberAndLeavesAbsentOnesAtTheirDefaults) {
  // The unknown member "later" is let through; an unknown key is refused only when it is repeated,
  // as the next test's table shows.
  const auto full = parse_status(
      R"({"percent":40,"done":-1,"pending":60,"failed":9223372036854775807,"syncing":true,"paused":true,)"
      R"("awaitingMe":2,"errors":[1,{"a":2}],"errorText":" нет ","analysisWaits":"quiet",)"
      R"("account":{"signedIn":true},"theme":{"id":"ny","icon":"/t/icon-ny.png"},"later":{"x":[1]}})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->percent, 40);
  // Counts are not clamped while parsing: -1 stays -1, and the largest signed 64-bit value still
  // fits in failed.
  EXPECT_EQ(full->done, -1);
  EXPECT_EQ(full->pending, 60);
  EXPECT_EQ(full->failed, INT64_MAX);
  EXPECT_TRUE(full->syncing);
  EXPECT_TRUE(full->paused);
  EXPECT_EQ(full->awaiting_me, 2);
  EXPECT_EQ(full->errors, json::parse(R"([1,{"a":2}])"));
  // Blanks around the text survive parsing; they are trimmed only when the tray's status line is
  // built.
  EXPECT_EQ(full->error_text, " нет ");
  EXPECT_EQ(full->analysis_waits, "quiet");
  EXPECT_EQ(full->account, Account{true});
  EXPECT_EQ(full->theme, (Theme{"ny", "/t/icon-ny.png"}));

  // Null is accepted for these members, but not for pending, syncing, the theme's id or signedIn,
  // where it makes the whole object unreadable.
  const auto nulls = parse_status(R"({"errors":null,"errorText":null,"analysisWaits":null,"account":null,)"
                                  R"("theme":{"icon":null}})");
  ASSERT_TRUE(nulls);
  // A null account means no account, whereas a theme object holding only a null icon still yields
  // a theme, with its fields at their defaults.
  EXPECT_EQ(*nulls, (Status{.theme = Theme{}}));
  EXPECT_EQ(parse_status("{}"), Status{});
}

// Object lines are tried in order until one parses. With a repeated key in the first line,
// {"pending":1,"pending":2} is refused as a whole and the second line gives 5. A member of the
// wrong type also costs the whole object: pending 3.0 gives no status at all, not a status with
// pending left at 0.
TEST(ParseStatus, FindsTheFirstReadableObjectLine) {
  const struct {
    const char* why;
    std::string text;
    std::optional<std::int64_t> pending;  // nothing: no status
  } cases[] = {
      {"a notice, then the object", "fake: status\n{\"pending\":3}\n", 3},
      {"blanks before the only line", "  {\"pending\":3}", 3},
      {"CR LF line ends and trailing blanks", "note\r\n{\"pending\":4} \r\n", 4},
      {"a key twice: the next line is tried", "{\"pending\":1,\"pending\":2}\n{\"pending\":5}", 5},
      {"an unknown key twice", "{\"x\":1,\"x\":1}", std::nullopt},
      {"an unknown key twice in the account", "{\"account\":{\"o\":1,\"o\":1}}", std::nullopt},
      {"an array line is never tried", "[{\"pending\":1}]\n{\"pending\":6}", 6},
      {"text after the object", "{\"pending\":1} x", std::nullopt},
      {"no object at all", "fake: status\n", std::nullopt},
      {"empty", "", std::nullopt},
      {"an object over two lines", "{\"pending\":\n1}", std::nullopt},
      {"negative pending", "{\"pending\":-3}", -3},
      {"pending 3.0", "{\"pending\":3.0}", std::nullopt},
      {"pending 1e3", "{\"pending\":1e3}", std::nullopt},
      {"pending as text", "{\"pending\":\"3\"}", std::nullopt},
      {"pending null", "{\"pending\":null}", std::nullopt},
      {"pending above 64 bits", "{\"pending\":9223372036854775808}", std::nullopt},
      {"syncing null", "{\"syncing\":null}", std::nullopt},
      {"paused 1", "{\"paused\":1}", std::nullopt},
      {"errorText a number", "{\"errorText\":1}", std::nullopt},
      {"account an array", "{\"account\":[]}", std::nullopt},
      {"theme id null", "{\"theme\":{\"id\":null}}", std::nullopt},
      {"icon a bool", "{\"theme\":{\"icon\":true}}", std::nullopt},
      {"signedIn null", "{\"account\":{\"signedIn\":null}}", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto st = parse_status(c.text);
    if (!c.pending) {
      EXPECT_FALSE(st) << c.why;
    } else {
      // Must be an ASSERT: the next line dereferences the status.
      ASSERT_TRUE(st) << c.why;
      EXPECT_EQ(st->pending, *c.pending) << c.why;
    }
  }
}

TEST(StatusValues, ErrorCountSignedOutProcessedAndPending) {
  // The errors member may hold any JSON value. An array counts its elements, the object here
  // counts as one, and a positive integer is the count itself. Text, fractions, booleans and
  // negative numbers count as 0, and so does 18446744073709551615, which does not fit in a signed
  // 64-bit count.
  const struct {
    const char* errors;  // nullptr: absent
    std::int64_t count;
  } counts[] = {
      {nullptr, 0}, {"null", 0},  {"[]", 0},  {"[1,2,3]", 3}, {"{\"a\":1}", 1},
      {"2", 2},     {"\"3\"", 0}, {"-1", 0},  {"1.5", 0},     {"true", 0},
      {"0", 0},     {"9223372036854775807", INT64_MAX},       {"18446744073709551615", 0},
  };
  for (const auto& c : counts) {
    const std::string doc = c.errors ? std::string("{\"errors\":") + c.errors + "}" : "{}";
    const auto st = parse_status(doc);
    ASSERT_TRUE(st) << doc;
    EXPECT_EQ(status_error_count(*st), c.count) << doc;
  }

  // An account object without signedIn counts as signed out. A null or absent account does not, so
  // a back end that says nothing about the account raises no sign-in prompt.
  EXPECT_TRUE(signed_out(*parse_status(R"({"account":{}})")));
  EXPECT_TRUE(signed_out(*parse_status(R"({"account":{"signedIn":false}})")));
  EXPECT_FALSE(signed_out(*parse_status(R"({"account":{"signedIn":true}})")));
  EXPECT_FALSE(signed_out(*parse_status(R"({"account":null})")));
  EXPECT_FALSE(signed_out(Status{}));

  EXPECT_EQ(processed_count(Status{.done = 30, .failed = 2}), 32);
  EXPECT_EQ(processed_count(Status{.done = INT64_MAX, .failed = 1}), INT64_MIN);  // wraps
  EXPECT_TRUE(nothing_pending(Status{.pending = 0}));
  EXPECT_TRUE(nothing_pending(Status{.pending = -3}));
  EXPECT_FALSE(nothing_pending(Status{.pending = 1}));
  // A night install needs exactly nothing pending: a negative count blocks it too.
  EXPECT_TRUE(idle_for_night_install(Status{.pending = 0}));
  EXPECT_FALSE(idle_for_night_install(Status{.pending = 3}));
  EXPECT_FALSE(idle_for_night_install(Status{.pending = -1}));
  EXPECT_FALSE(idle_for_night_install(Status{.pending = 0, .syncing = true}));
}

TEST(StatusAnswer, AcceptedOnlyWithCode200AndTheSeparator) {
  // The request is compared byte for byte because it carries the token header. Under HTTP/1.0 with
  // "Connection: close" the end of the answer is the server closing the connection.
  EXPECT_EQ(status_request(4123, "tok"),
            "GET /app/shell/status HTTP/1.0\r\nHost: 127.0.0.1:4123\r\nX-Pelikord-Shell: tok\r\n"
            "Connection: close\r\n\r\n");

  // The result has two levels: the outer one says whether the answer was accepted, the inner one
  // whether its body held a status. The body goes through the same line search as plain text, so
  // the notice is skipped.
  const auto ok = read_status_answer("HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\nnotice\n{\"pending\":7}");
  ASSERT_TRUE(ok);
  ASSERT_TRUE(*ok);
  EXPECT_EQ((*ok)->pending, 7);
  // Several blanks before the code and a missing reason phrase are tolerated.
  const auto bare = read_status_answer("HTTP/1.1   200\r\n\r\n{}");
  ASSERT_TRUE(bare);
  EXPECT_EQ(*bare, std::optional<Status>(Status{}));

  // An accepted answer with an unreadable body is not an error, only an empty inner value;
  // fetch_status therefore does not turn to the command for it.
  const auto garbage = read_status_answer("HTTP/1.0 200 OK\r\n\r\nnot json");
  ASSERT_TRUE(garbage);
  EXPECT_FALSE(*garbage);

  EXPECT_EQ(read_status_answer("HTTP/1.0 500 X\r\nConnection: close\r\n\r\nerror").error(), "serve: HTTP/1.0 500 X");
  // The code is compared as a whole word: 2000 merely begins with 200 and is refused.
  EXPECT_EQ(read_status_answer("HTTP/1.0 2000 OK\r\n\r\n{}").error(), "serve: HTTP/1.0 2000 OK");
  // Without the blank line that ends the headers the answer is refused even with code 200, since
  // it may have been cut short. The error still quotes the status line.
  EXPECT_EQ(read_status_answer("HTTP/1.0 200 OK\r\nX: y").error(), "serve: HTTP/1.0 200 OK");
  EXPECT_EQ(read_status_answer("").error(), "serve: пустой ответ");
  EXPECT_EQ(read_status_answer("HTTP/1.0 200 OK\r\n\r\n\xff\xfe").error(), "serve: the answer is not valid UTF-8");
}

// A one-connection HTTP server on a loopback port: keeps the request it read and answers with the
// given bytes (nothing: closes at once), then closes.
class OneAnswerServer {
 public:
  explicit OneAnswerServer(std::string answer) {
    // Port 0 lets the system choose a free port, which the test then reads from `port`.
    auto l = platform::listen_tcp("127.0.0.1:0");
    EXPECT_TRUE(l.has_value());
    listener_ = std::move(l->socket);
    port = l->port;
    // Started last, once the listener and the port are set, because the thread uses this object.
    // The answer is moved into the lambda, as the parameter ends with the constructor.
    thread_ = std::thread([this, answer = std::move(answer)] {
      std::vector<platform::PollItem> items{{listener_.fd()}};
      // Bounded, so that joining the thread cannot hang when no client ever connects; the request
      // then stays empty.
      platform::wait_for_events(items, 10s);
      platform::Socket c = platform::accept_connection(listener_);
      if (!c.valid()) return;
      platform::set_blocking(c, true);
      platform::set_io_timeout(c, 5s);
      char buf[4096];
      // One read may bring only part of the request, so reading goes on until the blank line that
      // ends the headers, or until the client closes or the read fails.
      while (request_.find("\r\n\r\n") == std::string::npos) {
        const auto r = platform::read_some(c, buf, sizeof buf);
        if (r.failed || r.count == 0) break;
        request_.append(buf, r.count);
      }
      platform::write_all(c, answer);
    });
  }
  ~OneAnswerServer() {
    // Destroying a thread that is still joinable would terminate the program.
    if (thread_.joinable()) thread_.join();
  }

  // The request as the server read it, once its thread is done: a client that gave up early may
  // return while the server still reads.
  const std::string& request() {
    if (thread_.joinable()) thread_.join();
    return request_;
  }

  std::uint16_t port = 0;

 private:
  // Written by the server thread without a lock; the join in request() is what makes reading it
  // from the test safe.
  std::string request_;
  platform::Socket listener_;
  std::thread thread_;
};

// An accepted answer is final, even when its body gives no status: "not json" yields nothing, logs
// nothing and runs no command. A refused one, such as code 500, logs its reason once and takes the
// 60 pending from the command.
TEST(FetchStatus, AsksOverHttpWhenReadyAndFallsBackToTheCommandWithOneLogLine) {
  const struct {
    const char* why;
    std::string answer;
    std::optional<std::int64_t> pending;  // of the status fetched; nothing: no status
    std::vector<std::string> log;
    bool command_runs;
  } cases[] = {
      {"a notice line before the object", "HTTP/1.0 200 OK\r\nA: b\r\n\r\nnotice\n{\"pending\":7}", 7, {}, false},
      {"a body that is not JSON", "HTTP/1.0 200 OK\r\n\r\nnot json", std::nullopt, {}, false},
      {"code 500", "HTTP/1.0 500 X\r\n\r\nerror", 60, {"status: serve: HTTP/1.0 500 X — беру командой"}, true},
      {"an empty answer", "", 60, {"status: serve: пустой ответ — беру командой"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    BackendSandbox s;
    OneAnswerServer server(c.answer);
    s.backend->address->move_to(server.port);
    const auto st = fetch_status(*s.backend, true);
    EXPECT_EQ(st ? std::optional(st->pending) : std::nullopt, c.pending);
    EXPECT_EQ(log_lines(s.data), c.log);
    EXPECT_EQ(fixtures::journal_events(s.data, "start", "status").size(), c.command_runs ? 1u : 0u);
    // The server is asked in each case, also where the command supplies the status in the end.
    EXPECT_EQ(server.request(), status_request(server.port, test_support::kTestToken));
  }
}

// A process that is not the program's on the back-end port (this user's own or another user's,
// on 127.0.0.1 or on the IPv4 wildcard in an IPv6 socket's form) gets no request, so never the
// token; the status comes from the command instead, the log says why and the record notes it for
// the tray.
TEST(FetchStatus, AListenerOutsideTheJobOnThePortIsNotAsked) {
  using Owner = platform::OtherUserListener::Owner;
  // This user's rows come first, so they are checked before a skip for lack of root ends the whole
  // test.
  const std::pair<Owner, const char*> outsiders[] = {{Owner::this_user, "127.0.0.1"},
                                                     {Owner::this_user, "::ffff:0.0.0.0"},
                                                     {Owner::other_user, "127.0.0.1"},
                                                     {Owner::other_user, "::ffff:0.0.0.0"}};
  for (const auto& [owner, address] : outsiders) {
    SCOPED_TRACE(std::string(owner == Owner::this_user ? "this user on " : "another user on ") + address);
    BackendSandbox s;
    s.backend->address->move_to(fixtures::free_loopback_port());
    const std::uint16_t port = s.backend->address->port();
    platform::OtherUserListener outsider(port, owner, {address});
    if (!outsider.available()) GTEST_SKIP() << "needs root to listen as another user";
    const auto st = fetch_status(*s.backend, true);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->pending, 60);
    EXPECT_TRUE(s.backend->port_taken.load());
    EXPECT_THAT(log_lines(s.data), ElementsAre("status: порт " + std::to_string(port) +
                                               " занят чужим процессом — беру командой"));
    // Zero bytes shows that the owner of the port is checked before anything is sent, not after a
    // failed exchange.
    EXPECT_EQ(outsider.bytes_received(), 0u);
    // The start's wait does not take it for the back end either.
    EXPECT_FALSE(wait_for_port(*s.backend, port, 300ms));
  }
}

TEST(FetchStatus, ANoAnswerPortAndTheCommandsOwnFailures) {
  BackendSandbox s;
  s.backend->address->move_to(fixtures::free_loopback_port());
  // Nobody listens: one reason line, then the command's status.
  const auto st = fetch_status(*s.backend, true);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->pending, 60);
  ASSERT_EQ(log_lines(s.data).size(), 1u);
  // Only the start and the end of the line are fixed; the connection error between them is the
  // system's own wording.
  EXPECT_THAT(log_lines(s.data)[0], ::testing::StartsWith("status: serve: "));
  EXPECT_THAT(log_lines(s.data)[0], ::testing::EndsWith(" — беру командой"));

  // Not ready: only the command, no fallback line; its failures log one line each.
  BackendSandbox t;
  fixtures::write_scenario(t.data, {{"status", {{"cmd", {{"exitCode", 3}}}}}});
  EXPECT_FALSE(fetch_status(*t.backend, false));
  fixtures::write_scenario(t.data, {{"status", {{"cmd", {{"lines", {"no status here"}}}}}}});
  EXPECT_FALSE(fetch_status(*t.backend, false));
  // Shortened only now, so that the two runs above keep the usual limit; the 5000 ms sleep then
  // far exceeds 300 ms.
  t.backend->timings.command_timeout = 300ms;
  fixtures::write_scenario(t.data, {{"status", {{"cmd", {{"sleepMs", 5000}}}}}});
  EXPECT_FALSE(fetch_status(*t.backend, false));
  // Three failed fetches leave two lines: exit code 3 and the timeout are logged, while a command
  // that ends normally without printing a status adds none.
  EXPECT_THAT(log_lines(t.data), ElementsAre("status: код Some(3)", "status: status --json не ответил за 300ms"));
  EXPECT_TRUE(fixtures::journal_events(t.data, "http").empty());
}

}  // namespace
}  // namespace pk::backend
