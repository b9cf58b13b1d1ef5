// The relay end to end: the real server, workers and HTTPS clients, with the remote hosts played
// by loopback TLS servers that carry certificates of a test CA for the real host names.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "platform/socket.h"
#include "platform/testing/process_figures.h"
#include "platform/testing/test_paths.h"
#include "relay/fetch.h"
#include "relay/hosts.h"
#include "relay/net_relay.h"
#include "relay/test_network.h"
#include "tls_server.h"

namespace pk::relay {
namespace {

using testing::Gate;
using testing::SeenRequest;
using testing::TlsConnection;
using testing::TlsServer;

// The PEM files the tests use come from here: ca.pem is the authority the relay is told to accept,
// server.pem the certificate the usual upstream presents, and rogue.pem one the relay has to
// refuse.
const std::filesystem::path kTlsDir = pk::testing::tls_dir();

// What a client of the relay got back. The status is the relay's own; the upstream's status of a
// successful transfer arrives separately in the X-Relay-Status header. Repeated headers stay as
// separate entries in order of arrival.
struct Answer {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Returns the first header of that name. The marker for an absent header differs from an empty
  // value, so a comparison with a real value or with "" fails when the header is missing.
  std::string header(std::string_view name) const {
    for (const auto& [n, v] : headers)
      if (equals_ignoring_ascii_case(n, name)) return v;
    return "<none>";
  }
};

// libcurl hands over one header line per call, without a terminating NUL. The return value must
// equal the bytes offered, because libcurl aborts the transfer on any other number.
size_t collect_header(char* data, size_t size, size_t count, void* user) {
  auto* a = static_cast<Answer*>(user);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // A status line begins a new response head, so the headers of an interim response such as 100
  // Continue are dropped and only those of the last head remain.
  if (line.starts_with("HTTP/")) a->headers.clear();
  const auto colon = line.find(':');
  // A status line like "HTTP/1.1 200 OK" and the blank line that closes the head contain no colon,
  // so neither is stored as a header. Splitting at the first colon keeps later ones in the value,
  // as in a URL.
  if (colon != std::string_view::npos)
    a->headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1))));
  return size * count;
}

// Called as often as pieces arrive, so it appends. The length is passed explicitly, which keeps
// NUL bytes in binary bodies.
size_t collect_body(char* data, size_t size, size_t count, void* user) {
  static_cast<Answer*>(user)->body.append(data, size * count);
  return size * count;
}

// One request to the relay, as the back end sends it (plain HTTP on loopback).
// With rc_out the transfer's own result is handed back instead of being expected to succeed.
Answer call_relay(std::uint16_t port, const std::string& target, const std::vector<std::string>& headers,
                  const std::string& body = "", const std::string& method = "POST", CURLcode* rc_out = nullptr) {
  Answer a;
  CURL* c = curl_easy_init();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + target;
  // A header name with nothing after the colon tells libcurl to leave that header out. Otherwise
  // it may add Expect: 100-continue to a larger body and wait for an interim answer before sending
  // it.
  curl_slist* list = curl_slist_append(nullptr, "Expect:");
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // An empty proxy string turns off proxies for this client, including those from environment
  // variables. The proxy test sets such variables in this same process, and they must affect at
  // most the relay's side.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  // This replaces only the method word on the request line, which lets the refusal cases send
  // words such as "post" exactly as written.
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  // A GET leaves the body argument unsent. For other methods the size is set explicitly, so NUL
  // bytes survive and an empty body is still posted as a body of length 0. libcurl does not copy
  // POSTFIELDS; the caller's string stays alive until the transfer has ended.
  if (method != "GET") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  }
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &a);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &a);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
  const CURLcode rc = curl_easy_perform(c);
  if (rc_out) *rc_out = rc;
  else EXPECT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc) << " " << target;
  // If no response head arrived, libcurl reports 0 here, so a failed transfer cannot be mistaken
  // for a relay status.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &a.status);
  // libcurl keeps using the header list during the transfer, so it is freed only after
  // curl_easy_perform has returned.
  curl_slist_free_all(list);
  curl_easy_cleanup(c);
  return a;
}

// A body whose bytes depend on their offset, so a lost or repeated piece shows.
std::string pattern(std::size_t size) {
  // Each step adds 7 modulo 256, and each 64 KiB block shifts the sequence by one more. Offsets 0,
  // 1 and 2 give 0, 7 and 14; offset 256 gives 0 again, but offset 65536 gives 1. Without the
  // block term every 256 bytes would look alike, and a lost 64 KiB piece would go unnoticed.
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7 + i / 65536) & 0xff);
  return s;
}

// Each test gets its own upstream, relay and log directory. One TLS server plays all the allowed
// hosts; tests tell the hosts apart by the Host header and the server name of the recorded
// requests.
class RelayTest : public ::testing::Test {
 protected:
  // The order matters: the upstream's port has to be known before the host map is filled, and the
  // map has to be in place before the relay starts and serves requests.
  void SetUp() override {
    // The lambda looks up the handler member on each request instead of copying it, so a test may
    // assign its own handler after SetUp as long as it does so before sending requests.
    upstream = std::make_unique<TlsServer>(kTlsDir / "server.pem", kTlsDir / "server-key.pem",
                                           [this](const SeenRequest& r, TlsConnection& c) { handler(r, c); });
    TestNetwork net;
    net.ca_file = kTlsDir / "ca.pem";
    // Every host of both lists leads to the same loopback port. A host missing from this map is
    // refused, not looked up, which the certificate test relies on.
    for (auto list : {fetch_allow_list, download_allow_list})
      for (auto host : list) net.hosts[std::string(host)] = upstream->port();
    set_test_network(net);

    // The process id and the test name keep runs in parallel from sharing a directory. A leftover
    // with the same name is deleted first, because several tests require an empty log.
    dir = std::filesystem::temp_directory_path() /
          ("relay-test-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    start_relay(std::chrono::seconds(60));
  }

  // Starts the relay (again, after stopping the one running) with that download time-out.
  void start_relay(std::chrono::milliseconds download_timeout) {
    // The old relay is stopped before its replacement starts, so two never write the same log. A
    // new start can change the port and the token, so tests read both from the relay member when
    // they build a request.
    if (relay) relay->stop();
    RelayOptions options;
    options.timings.download_timeout = download_timeout;
    auto started = start_net_relay(std::make_shared<const Log>(dir / "desktop.log"), options);
    // A fatal assertion in a helper leaves only the helper, not the calling test. On failure the
    // relay member is not replaced.
    ASSERT_TRUE(started) << started.error();
    relay = std::move(*started);
  }

  void TearDown() override {
    // Handlers may still be blocked on the gate, for instance after an assertion ended the test
    // early. Opening it first lets them return, so that shutting down the relay and the upstream
    // does not wait for them. The test network goes last, when nothing uses it any more.
    gate.open();
    // Some tests have already stopped the relay themselves, so stop() has to accept a second call.
    if (relay) relay->stop();
    upstream.reset();
    set_test_network(std::nullopt);
    std::filesystem::remove_all(dir);
  }

  std::string token_header() const { return "X-Relay-Token: " + relay->token(); }

  // Sends a POST to /fetch whatever the method argument is; that argument travels in
  // X-Relay-Method and is what the upstream sees. The test's extra headers go first, ahead of the
  // token and the URL.
  Answer fetch(const std::string& url, const std::string& method, std::vector<std::string> extra = {},
               const std::string& body = "") {
    extra.push_back(token_header());
    extra.push_back("X-Relay-Url: " + url);
    extra.push_back("X-Relay-Method: " + method);
    return call_relay(relay->port(), "/fetch", extra, body);
  }

  // There is no method argument because /download asks the upstream with GET, whatever the back
  // end sends along.
  Answer download(const std::string& url, std::vector<std::string> extra = {}, const std::string& body = "") {
    extra.push_back(token_header());
    extra.push_back("X-Relay-Url: " + url);
    return call_relay(relay->port(), "/download", extra, body);
  }

  // A log file that does not exist reads as an empty string, so a test that expects an empty log
  // passes whether or not the file was created.
  std::string log_text() const {
    std::ifstream in(dir / "desktop.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The header object and the body of a /fetch answer.
  static std::pair<nlohmann::json, std::string> split(const Answer& a) {
    // The first newline ends the JSON object, since newlines inside JSON strings are escaped;
    // later ones belong to the body. An answer of {"a":"b"}, a newline and "x\ny" gives the object
    // and "x\ny". Without any newline the expectation fails and both parts are taken from the
    // whole answer.
    const auto nl = a.body.find('\n');
    EXPECT_NE(nl, std::string::npos);
    return {nlohmann::json::parse(a.body.substr(0, nl)), a.body.substr(nl + 1)};
  }

  // Runs for each request the upstream receives, and outside the test's own thread. State a test
  // shares with it therefore needs a lock, an atomic or the gate. A handler that returns without
  // sending leaves the request unanswered.
  std::function<void(const SeenRequest&, TlsConnection&)> handler = [](const SeenRequest&, TlsConnection& c) {
    c.send(testing::http_reply(200, {}, "ok"));
  };
  std::unique_ptr<TlsServer> upstream;
  std::optional<NetRelay> relay;
  std::filesystem::path dir;
  // Holds handlers back until a test, or at the latest TearDown, opens it. This makes "the
  // upstream is slow" a matter of order and not of sleep times.
  Gate gate;
};

TEST_F(RelayTest, RelayValueIsPortColonToken) {
  EXPECT_EQ(relay->token().size(), 48u);
  EXPECT_EQ(relay->token().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(relay->value(), std::to_string(relay->port()) + ":" + relay->token());
  // The 49 is the colon plus the 48 characters of the token: with a five-digit port the value has
  // 54 characters.
  EXPECT_EQ(relay->value().size(), std::to_string(relay->port()).size() + 49);
}

TEST_F(RelayTest, FetchReturnsHeadersAsJsonThenTheBody) {
  // The reply mixes headers that are easy to mangle: a repeated name, a value with UTF-8 text, a
  // value with a tab, and a name with a byte that is not UTF-8. The literal is split after \xe9
  // because the following d would otherwise be read as part of the hex escape. The length 12 is
  // two lines of six bytes each.
  handler = [](const SeenRequest&, TlsConnection& c) {
    c.send("HTTP/1.1 201 Created\r\nContent-Type: text/plain\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\n"
           "X-Odd: caf\xc3\xa9\r\nX-Tab: a\tb\r\nX-B\xe9" "d: name not UTF-8\r\n"
           "Content-Encoding: gzip\r\nContent-Length: 12\r\n"
           "Connection: close\r\n\r\nline1\nline2\n");
  };
  // The request also carries things that must not reach the upstream: the fragment of the URL, a
  // header whose JSON value is a number, and a Cookie header given to the relay itself.
  const Answer a = fetch("https://pelikord.app/api/v1/x?q=1#frag", "POST",
                         {R"(X-Relay-Headers: {"Authorization":"Bearer s","X-Num":5,"Accept":"application/json"})",
                          "X-Relay-Timeout: 10", "Cookie: not-passed"},
                         R"({"k":"v"})");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header("X-Relay-Status"), "201");
  EXPECT_EQ(a.header("Content-Type"), "<none>");
  // Parsing is a check in itself: the JSON library throws on invalid UTF-8, so the test fails if
  // the raw byte from the odd header name got into the object.
  auto [object, body] = split(a);
  EXPECT_EQ(body, "line1\nline2\n");  // passed as sent: no content decoding
  // The names are in lower case in the object, and of two headers with one name the later value
  // stays. The value with a tab comes through, the one with non-ASCII text is left out.
  EXPECT_EQ(object["set-cookie"], "b=2");
  EXPECT_EQ(object["x-tab"], "a\tb");
  EXPECT_EQ(object["content-encoding"], "gzip");
  EXPECT_FALSE(object.contains("x-odd"));

  ASSERT_EQ(upstream->requests().size(), 1u);
  const SeenRequest r = upstream->requests()[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/api/v1/x?q=1");
  EXPECT_EQ(r.server_name, "pelikord.app");
  EXPECT_EQ(r.header("Host"), "pelikord.app");
  EXPECT_EQ(r.header("User-Agent"), "Pelikord");
  EXPECT_EQ(r.header("Authorization"), "Bearer s");
  EXPECT_EQ(r.header("Accept"), "application/json");
  EXPECT_EQ(r.body, R"({"k":"v"})");
  // Each look-up has to set this to false. Starting from true means that a look-up that left it
  // untouched would fail the test instead of passing it.
  bool found = true;
  for (const char* absent : {"X-Num", "X-Relay-Token", "X-Relay-Url", "Cookie", "Content-Type", "Expect",
                             "Accept-Encoding"}) {
    r.header(absent, &found);
    EXPECT_FALSE(found) << absent;
  }
}

TEST_F(RelayTest, FetchMethodsAndBodies) {
  struct Case {
    const char* method;
    std::string body;
    bool content_length;
  };
  // A GET announces a length only when it has a body, while the other methods announce one even
  // for an empty body, as Content-Length: 0.
  const Case cases[] = {{"GET", "", false}, {"GET", "q", true}, {"DELETE", "", true},
                        {"PUT", "data", true}, {"PATCH", "p", true}, {"POST", "", true}};
  // The calls run one after another, so the upstream records them in the order of the table and
  // entry i of one belongs to entry i of the other.
  for (const Case& c : cases) fetch("https://registry.ollama.ai/v2/", c.method, {}, c.body);
  const auto seen = upstream->requests();
  ASSERT_EQ(seen.size(), std::size(cases));
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].method, cases[i].method);
    EXPECT_EQ(seen[i].body, cases[i].body) << cases[i].method;
    EXPECT_EQ(seen[i].had_content_length, cases[i].content_length) << cases[i].method;
    EXPECT_EQ(seen[i].header("Host"), "registry.ollama.ai");
  }
}

TEST_F(RelayTest, ExtraHeadersComeOnlyFromAJsonObjectOfStrings) {
  // A null expectation means the upstream must not see X-A at all, while "" means it must see it
  // with an empty value. With a repeated key the last entry counts, even after one of the wrong
  // type: 1 followed by "3" sends 3.
  const std::pair<const char*, const char*> cases[] = {
      {R"(X-Relay-Headers: ["X-A", "1"])", nullptr},
      {"X-Relay-Headers: not json", nullptr},
      {R"(X-Relay-Headers: {"X-A": "1", "X-A": "2"})", "2"},
      {R"(X-Relay-Headers: {"X-A": 1, "X-A": "3"})", "3"},
      {R"(X-Relay-Headers: {"X-A": ""})", ""},
  };
  for (const auto& [header, value] : cases) {
    // Unusable extra headers do not make the request fail; it goes out without them.
    EXPECT_EQ(fetch("https://pelikord.app/h", "GET", {header}).header("X-Relay-Status"), "200") << header;
    bool found = false;
    const std::string got = upstream->requests().back().header("X-A", &found);
    EXPECT_EQ(found, value != nullptr) << header;
    if (value) {
      EXPECT_EQ(got, value) << header;
    }
  }
  // The client's User-Agent stands in only when the back end gives none.
  fetch("https://pelikord.app/h", "GET", {R"(X-Relay-Headers: {"User-Agent": "Back end/1.0"})"});
  const auto headers = upstream->requests().back().headers;
  // A count of one shows that the back end's value replaces the default. Two would mean it was
  // added beside it.
  EXPECT_EQ(std::count_if(headers.begin(), headers.end(), [](const auto& h) { return h.first == "User-Agent"; }), 1);
  EXPECT_EQ(upstream->requests().back().header("User-Agent"), "Back end/1.0");
}

TEST_F(RelayTest, RefusalsGetTheirStatusAndWord) {
  const std::string good = "https://pelikord.app/x";
  const std::string token = relay->token();
  // The same token in capitals, to show that the comparison is by bytes and not by hexadecimal
  // value.
  std::string upper = token;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    std::string method, target;
    std::vector<std::string> headers;
    long status;
    const char* error;
  };
  // The table also fixes the order of the checks: route and token come before the URL, and the URL
  // before the method, so a bad URL with a bad method reports "url". Each route has its own host
  // list: github.com is refused for /fetch and pelikord.app for /download. "X-Relay-Token;" is
  // libcurl's notation for a header with an empty value.
  const std::vector<Case> cases = {
      // Routing: the raw target byte for byte, the method exactly.
      {"POST", "/fetch?x=1", {token_header()}, 403, "forbidden"},
      {"POST", "/fetch/", {token_header()}, 403, "forbidden"},
      {"POST", "/Fetch", {token_header()}, 403, "forbidden"},
      {"GET", "/fetch", {token_header()}, 403, "forbidden"},
      {"post", "/fetch", {token_header()}, 403, "forbidden"},
      {"PUT", "/download", {token_header()}, 403, "forbidden"},
      // The token: present, first of its name, same bytes.
      {"POST", "/fetch", {}, 403, "forbidden"},
      {"POST", "/fetch", {"X-Relay-Token: " + upper}, 403, "forbidden"},
      {"POST", "/fetch", {"X-Relay-Token: " + token + "0"}, 403, "forbidden"},
      {"POST", "/fetch", {"X-Relay-Token;"}, 403, "forbidden"},
      {"POST", "/download", {"X-Relay-Token: x", token_header()}, 403, "forbidden"},
      // URLs and methods.
      {"POST", "/fetch", {"x-relay-token: " + token, "X-Relay-Method: GET"}, 400, "url"},
      {"POST", "/fetch", {token_header(), "X-Relay-Url: http://pelikord.app/", "X-Relay-Method: GET"}, 400, "url"},
      {"POST", "/fetch", {token_header(), "X-Relay-Url: https://github.com/", "X-Relay-Method: GET"}, 400, "url"},
      {"POST", "/fetch", {token_header(), "X-Relay-Url: https://pelikord.app/", "X-Relay-Method: get"}, 400, "method"},
      {"POST", "/fetch", {token_header(), "X-Relay-Url: https://pelikord.app/", "X-Relay-Method: HEAD"}, 400, "method"},
      {"POST", "/fetch", {token_header(), "X-Relay-Url: https://pelikord.app/"}, 400, "method"},
      {"POST", "/fetch", {token_header(), "X-Relay-Url: https://evil.example/", "X-Relay-Method: OPTIONS"}, 400, "url"},
      {"POST", "/download", {token_header()}, 400, "url"},
      {"POST", "/download", {token_header(), "X-Relay-Url: " + good}, 400, "url"},
      {"POST", "/download", {token_header(), "X-Relay-Url: https://github.com:8443/f"}, 400, "url"},
  };
  for (const Case& c : cases) {
    const Answer a = call_relay(relay->port(), c.target, c.headers, "body", c.method);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target << " " << c.error;
    EXPECT_EQ(a.header("X-Relay-Error"), c.error) << c.method << " " << c.target;
    EXPECT_EQ(a.body, "");
  }
  // One look after the loop covers every row: a refused request must not cause any traffic to the
  // upstream.
  EXPECT_TRUE(upstream->requests().empty());
  EXPECT_EQ(log_text(), "");  // refusals are not logged
}

TEST_F(RelayTest, FetchCutsBothBodiesAt4MiB) {
  // Both directions exceed the limit: the answer is 5 MiB long, the request 4096 bytes over. The
  // excess is cut off without an error.
  const std::string big_upstream = pattern(5 * 1024 * 1024);
  handler = [&](const SeenRequest&, TlsConnection& c) { c.send(testing::http_reply(200, {}, big_upstream)); };
  const std::string big_request = pattern(kFetchBodyLimit + 4096);
  const Answer a = fetch("https://pelikord.app/upload", "PUT", {}, big_request);
  EXPECT_EQ(a.header("X-Relay-Status"), "200");
  auto [object, body] = split(a);
  // The object passes on the length the upstream announced, 5242880, though the body after it is
  // shorter. The back end can tell from the difference that the answer was cut.
  EXPECT_EQ(object["content-length"], std::to_string(big_upstream.size()));
  EXPECT_EQ(body.size(), kFetchBodyLimit);
  // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of pattern.
  EXPECT_TRUE(body == big_upstream.substr(0, kFetchBodyLimit));
  ASSERT_EQ(upstream->requests().size(), 1u);
  EXPECT_EQ(upstream->requests()[0].body.size(), kFetchBodyLimit);
  EXPECT_TRUE(upstream->requests()[0].body == big_request.substr(0, kFetchBodyLimit));
}

TEST_F(RelayTest, FetchPassesUpstreamStatusesAndRedirectsBack) {
  handler = [](const SeenRequest& r, TlsConnection& c) {
    if (r.target == "/missing") c.send(testing::http_reply(404, {}, "no such thing"));
    else c.send(testing::redirect_reply(302, "https://pelikord.app/elsewhere"));
  };
  Answer a = fetch("https://pelikord.app/missing", "GET");
  // A 404 from the upstream is a successful transfer for the relay, hence its own 200. It answers
  // 502 when the transfer itself fails.
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header("X-Relay-Status"), "404");
  EXPECT_EQ(split(a).second, "no such thing");
  a = fetch("https://pelikord.app/moved", "GET");
  EXPECT_EQ(a.header("X-Relay-Status"), "302");
  EXPECT_EQ(split(a).first["location"], "https://pelikord.app/elsewhere");
  EXPECT_EQ(upstream->requests().size(), 2u);  // the redirect was not followed
}

TEST_F(RelayTest, FetchUpstreamFailuresAre502AndLogged) {
  handler = [this](const SeenRequest& r, TlsConnection& c) {
    if (r.target == "/slow") {
      gate.wait();
    } else if (r.target == "/short") {
      c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\nonly ten..");
    }
  };
  // A header from X-Relay-Headers that is no valid header.
  Answer a = fetch("https://pelikord.app/x", "GET", {R"(X-Relay-Headers: {"Bad Name":"v"})"});
  EXPECT_EQ(a.status, 502);
  EXPECT_TRUE(a.header("X-Relay-Error").starts_with("request: ")) << a.header("X-Relay-Error");
  // The raw string holds JSON escapes, which become a real CR and LF only when the relay parses
  // the object. The value must then be rejected, since sending it would add a second header line
  // to the upstream request.
  a = fetch("https://pelikord.app/x", "GET", {R"(X-Relay-Headers: {"X-Split":"a\r\nInjected: 1"})"});
  EXPECT_EQ(a.status, 502);
  EXPECT_TRUE(a.header("X-Relay-Error").starts_with("request: ")) << a.header("X-Relay-Error");

  // The upstream sends no head within the time-out.
  a = fetch("https://pelikord.app/slow", "GET", {"X-Relay-Timeout: 1"});
  EXPECT_EQ(a.status, 502);
  EXPECT_TRUE(a.header("X-Relay-Error").starts_with("timeout: ")) << a.header("X-Relay-Error");
  // The relay gave up on this request, but its handler is still waiting in the upstream. Opening
  // the gate lets it finish.
  gate.open();

  // The body breaks off after the head.
  a = fetch("https://pelikord.app/short", "GET");
  // The relay can still answer 502 although a good head had arrived, because /fetch sends its own
  // answer only once it has the body. The header says just "read"; the details go to the log.
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.header("X-Relay-Error"), "read");

  // Nobody listens for the host.
  auto closed = platform::listen_tcp("127.0.0.1:0");
  ASSERT_TRUE(closed);
  const std::uint16_t dead_port = closed->port;
  // The system picked a free port for the listener. Closing it after noting the number leaves a
  // port on which connections are refused.
  closed->socket.reset();
  // The change is made on a copy of the current network, so the other hosts keep their mapping and
  // the CA stays in force.
  TestNetwork net = *current_test_network();
  net.hosts["login.microsoftonline.com"] = dead_port;
  set_test_network(net);
  a = fetch("https://login.microsoftonline.com/token", "POST");
  EXPECT_EQ(a.status, 502);
  EXPECT_TRUE(a.header("X-Relay-Error").starts_with("connect: ")) << a.header("X-Relay-Error");

  const std::string log = log_text();
  EXPECT_NE(log.find(" netrelay: request: invalid HTTP header name: Bad Name\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" netrelay: request: invalid HTTP header value for X-Split\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" netrelay: timeout: "), std::string::npos) << log;
  EXPECT_NE(log.find(" netrelay: body "), std::string::npos) << log;
  EXPECT_NE(log.find(" netrelay: connect: "), std::string::npos) << log;
  // The log must not reveal the token, whatever went wrong with a request.
  EXPECT_EQ(log.find(relay->token()), std::string::npos);
}

TEST_F(RelayTest, CertificatesAreCheckedAndUnmappedHostsRefusedWithoutALookUp) {
  TlsServer rogue(kTlsDir / "rogue.pem", kTlsDir / "rogue-key.pem",
                  [](const SeenRequest&, TlsConnection& c) { c.send(testing::http_reply(200, {}, "x")); });
  TestNetwork net = *current_test_network();
  net.hosts["pelikord.app"] = rogue.port();
  // The host stays on the allow list and loses only its mapping. The request therefore passes the
  // relay's URL check and fails at the connection, which is why the status is 502 and not 400.
  net.hosts.erase("registry.ollama.ai");
  set_test_network(net);
  Answer a = fetch("https://pelikord.app/", "GET");
  EXPECT_EQ(a.status, 502);
  EXPECT_TRUE(a.header("X-Relay-Error").starts_with("connect: ")) << a.header("X-Relay-Error");
  // The handshake has to fail before any request is sent, so the server with the wrong certificate
  // never learns the path or the headers.
  EXPECT_TRUE(rogue.requests().empty());

  a = fetch("https://registry.ollama.ai/v2/", "GET");
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.header("X-Relay-Error"), "connect: host not mapped by the test network: registry.ollama.ai");
}

TEST_F(RelayTest, ProxyVariablesDoNotReachPastTheTestNetwork) {
  ::setenv("HTTPS_PROXY", "http://127.0.0.1:1", 1);
  ::setenv("ALL_PROXY", "http://127.0.0.1:1", 1);
  // Both variables name port 1 on loopback, so a fetch that honoured them would fail to connect
  // there instead of reaching the mapped upstream.
  const Answer a = fetch("https://pelikord.app/", "GET");
  ::unsetenv("HTTPS_PROXY");
  ::unsetenv("ALL_PROXY");
  EXPECT_EQ(a.header("X-Relay-Status"), "200");
}

TEST_F(RelayTest, DownloadStreamsLargeBodiesWithAndWithoutALength) {
  const std::string file = pattern(24 * 1024 * 1024 + 17);
  handler = [&](const SeenRequest& r, TlsConnection& c) {
    if (r.target == "/with-length") {
      c.send("HTTP/1.1 200 OK\r\nContent-Type: application/zip\r\nContent-Length: " + std::to_string(file.size()) +
             "\r\nConnection: close\r\n\r\n");
    } else {
      c.send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");  // ends with the connection
    }
    // Pieces of an odd size, so neither TLS records nor the relay's batches line up with them.
    constexpr std::size_t kPiece = 999'983;
    // The 25165841 bytes go out as 25 full pieces and one of 166266 bytes. A failed send means the
    // relay has closed the connection, so the rest is pointless.
    for (std::size_t off = 0; off < file.size(); off += kPiece)
      if (!c.send(std::string_view(file).substr(off, kPiece))) return;
  };
  for (const char* path : {"/with-length", "/without-length"}) {
    const Answer a = download(std::string("https://objects.githubusercontent.com") + path,
                              {"X-Relay-Headers: {\"X-Extra\":\"1\"}", "X-Relay-Timeout: 1"}, "a body nobody reads");
    EXPECT_EQ(a.status, 200) << path;
    EXPECT_EQ(a.header("X-Relay-Status"), "200");
    // The type is fixed: the upstream's application/zip is not passed on.
    EXPECT_EQ(a.header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(a.body.size(), file.size()) << path;
    EXPECT_TRUE(a.body == file) << path;
    // A length known from the upstream is announced to the back end. Without one the answer is
    // chunked, so that its end can still be recognised.
    if (std::string_view(path) == "/with-length") {
      EXPECT_EQ(a.header("Content-Length"), std::to_string(file.size()));
    } else {
      EXPECT_EQ(a.header("Transfer-Encoding"), "chunked");
    }
  }
  // Neither the back end's body nor its extra headers may reach a download host.
  for (const SeenRequest& r : upstream->requests()) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.body, "");
    bool found = true;
    r.header("X-Extra", &found);
    EXPECT_FALSE(found);
  }
}

TEST_F(RelayTest, DownloadBrokenOffUpstreamEndsTheAnswerShort) {
  // The back end must be able to tell: fewer bytes than announced, or no last chunk. Every byte
  // that arrived before the break is passed on, of a short body and of one that spans batches.
  const std::string large = pattern(3 * 1024 * 1024 + 5);
  const std::string declared = "HTTP/1.1 200 OK\r\nContent-Length: 8388608\r\nConnection: close\r\n\r\n";
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  struct Case {
    const char* path;
    std::string upstream_sends;
    std::string arrives;
  };
  std::ostringstream large_chunk;
  large_chunk << std::hex << large.size() << "\r\n" << large << "\r\n";
  // In the small chunked case a full chunk of ten bytes is followed by one that announces five and
  // holds two, so twelve bytes arrive. In the large one the chunk is complete and only the final
  // empty chunk is missing.
  const Case cases[] = {
      {"/declared", declared + "only ten..", "only ten.."},
      {"/chunked", chunked + "a\r\nonly ten..\r\n5\r\nab", "only ten..ab"},
      {"/declared-large", declared + large, large},
      {"/chunked-large", chunked + large_chunk.str(), large},
  };
  handler = [&](const SeenRequest& r, TlsConnection& c) {
    for (const Case& k : cases)
      if (r.target == k.path) c.send(k.upstream_sends);
  };
  for (const Case& k : cases) {
    CURLcode rc = CURLE_OK;
    // Goes through call_relay directly, because the download helper expects the transfer to
    // succeed and here it must not.
    const Answer a = call_relay(relay->port(), "/download",
                                {token_header(), std::string("X-Relay-Url: https://github.com") + k.path}, "", "POST",
                                &rc);
    EXPECT_EQ(a.status, 200) << k.path;
    EXPECT_EQ(a.body.size(), k.arrives.size()) << k.path;
    EXPECT_TRUE(a.body == k.arrives) << k.path;
    EXPECT_NE(rc, CURLE_OK) << k.path;  // the back end's client sees the cut
  }
  EXPECT_EQ(log_text(), "");
}

TEST_F(RelayTest, DownloadHeldByItsClientEndsWhenTheClientGoesTheDeadlinePassesOrTheRelayStops) {
  // The upstream sends for as long as the relay takes its bytes. The client reads the head and a
  // few batches, then stops reading or goes away. Whichever way, the relay lets go of the client
  // and of the upstream well before its sends' time-out (60 s) or the upstream's own (30 s).
  std::mutex mu;
  std::shared_ptr<std::promise<void>> upstream_done;  // the current case's
  handler = [&](const SeenRequest&, TlsConnection& c) {
    // Takes its own reference to the current promise under the lock. The test installs a new
    // promise for each case, and a handler has to signal the case it was started for.
    const auto done = [&] {
      std::lock_guard lock(mu);
      return upstream_done;
    }();
    const std::string piece(1 << 20, 'e');
    // A failed send is the only way out of this loop, so the promise is fulfilled exactly when the
    // relay has let go of the upstream connection.
    if (c.send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"))
      while (c.send(piece)) {
      }
    done->set_value();
  };
  enum class Then { kClientGoes, kDeadlinePasses, kRelayStops };
  for (const Then then : {Then::kClientGoes, Then::kDeadlinePasses, Then::kRelayStops}) {
    SCOPED_TRACE(static_cast<int>(then));
    // Only the deadline case gets a short one. In the others 60 seconds lies far beyond the waits
    // below, so the deadline cannot be what ended the transfer.
    const std::chrono::seconds deadline(then == Then::kDeadlinePasses ? 3 : 60);
    start_relay(deadline);
    std::future<void> upstream_ended;
    {
      std::lock_guard lock(mu);
      upstream_done = std::make_shared<std::promise<void>>();
      upstream_ended = upstream_done->get_future();
    }
    // A plain socket, since the test has to stop reading in the middle of an answer and keep the
    // connection open.
    auto client = platform::connect_loopback(relay->port());
    ASSERT_TRUE(client);
    platform::set_io_timeout(*client, std::chrono::seconds(20));
    const auto asked = std::chrono::steady_clock::now();  // the relay's deadline starts later
    ASSERT_TRUE(platform::write_all(*client, "POST /download HTTP/1.1\r\n" + token_header() +
                                                 "\r\nX-Relay-Url: https://github.com/endless\r\n"
                                                 "Content-Length: 0\r\n\r\n"));
    std::string answer;
    char buf[64 * 1024];
    bool ended_while_read = false;
    // Four MiB show that the answer is really streaming before the client stalls.
    while (answer.size() < (4u << 20)) {
      const platform::ReadResult r = platform::read_some(*client, buf, sizeof buf);
      if (!r.failed && r.count > 0) {
        answer.append(buf, r.count);
        continue;
      }
      // On a loaded machine the deadline can pass while the client still reads: the relay may
      // end the answer then, and no earlier.
      ASSERT_EQ(then, Then::kDeadlinePasses) << r.error;
      ASSERT_GE(std::chrono::steady_clock::now() - asked, deadline) << r.error;
      ended_while_read = true;
      break;
    }
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_NE(answer.find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos);
    // Time for the relay to fill what the sockets hold, so that its sends wait on the client.
    if (!ended_while_read) std::this_thread::sleep_for(std::chrono::milliseconds(300));

    const auto since = std::chrono::steady_clock::now();
    if (then == Then::kClientGoes) client->reset();
    if (then == Then::kRelayStops) {
      relay->stop();
      EXPECT_LT(std::chrono::steady_clock::now() - since, std::chrono::seconds(15));
    }
    // The 15 seconds are shorter than both send time-outs, so a pass shows that the event of the
    // case ended the transfer and not one of those.
    EXPECT_EQ(upstream_ended.wait_for(std::chrono::seconds(15)), std::future_status::ready);
    // This client has closed its socket, so there is nothing left to read.
    if (then == Then::kClientGoes) continue;
    // The client gets what the relay had sent, then the close, without the last chunk.
    while (!ended_while_read) {
      const platform::ReadResult r = platform::read_some(*client, buf, sizeof buf);
      // A time-out here would mean that the relay left the connection open. An orderly close and a
      // reset are both accepted.
      ASSERT_FALSE(r.failed && r.error == "timed out");
      if (r.failed || r.count == 0) break;
      answer.append(buf, r.count);
    }
    // The final empty chunk would tell the back end that the file is complete. The payload
    // consists of the letter e, so it cannot imitate that ending.
    EXPECT_FALSE(answer.ends_with("\r\n0\r\n\r\n"));
  }
  EXPECT_EQ(log_text(), "");
}

TEST_F(RelayTest, StopEndsTransfersWhoseUpstreamNeverAnswers) {
  // The upstream takes both requests and sends nothing; the transfers' own time-outs (120 s for
  // /fetch, 4 h for /download) are far off. stop() ends both transfers and joins the workers.
  start_relay(std::chrono::hours(4));
  handler = [&](const SeenRequest&, TlsConnection&) { gate.wait(); };
  // The results are not compared with anything. Passing a place for them stops call_relay from
  // expecting success, which cannot be had here. They are declared before the futures, whose
  // destructors wait for the threads that write to them.
  CURLcode fetch_rc = CURLE_OK;
  CURLcode download_rc = CURLE_OK;
  auto stalled_fetch = std::async(std::launch::async, [&] {
    return call_relay(relay->port(), "/fetch",
                      {token_header(), "X-Relay-Url: https://pelikord.app/never", "X-Relay-Method: GET",
                       "X-Relay-Timeout: 120"},
                      "", "POST", &fetch_rc);
  });
  auto stalled_download = std::async(std::launch::async, [&] {
    return call_relay(relay->port(), "/download", {token_header(), "X-Relay-Url: https://github.com/never"}, "",
                      "POST", &download_rc);
  });
  // Both requests must have reached the upstream before the stop. Otherwise the test might only
  // show that requests not yet begun are dropped.
  ASSERT_TRUE(upstream->wait_for_requests(2));

  const auto since = std::chrono::steady_clock::now();
  relay->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - since, std::chrono::seconds(20));
  // Neither client is left waiting for an answer that cannot come.
  EXPECT_EQ(stalled_fetch.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(stalled_download.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // Opened only after both clients have returned, so the upstream cannot have helped the transfers
  // to end.
  gate.open();
}

TEST_F(RelayTest, DownloadFollowsUpToFourAllowedRedirects) {
  // /hop/N/of/M on alternating allowed hosts answers with a redirect until N reaches M.
  handler = [](const SeenRequest& r, TlsConnection& c) {
    int n = 0, m = 0;
    // Any /hop target with n below m redirects. The last one, where both numbers are equal, falls
    // through to the plain answer that names the target.
    if (std::sscanf(r.target.c_str(), "/hop/%d/of/%d", &n, &m) == 2 && n < m) {
      // The next host is number (n + 1) % 3, so hops 0 to 4 go to github.com, objects,
      // release-assets, github.com and objects. That is why the fifth request must carry the
      // objects host.
      const char* hosts[] = {"github.com", "objects.githubusercontent.com", "release-assets.githubusercontent.com"};
      c.send(testing::redirect_reply(n % 2 ? 302 : 301, std::string("https://") + hosts[(n + 1) % 3] + "/hop/" +
                                                            std::to_string(n + 1) + "/of/" + std::to_string(m)));
    } else if (r.target == "/relative") {
      c.send(testing::redirect_reply(307, "/b/../final?x=1"));
    } else {
      c.send(testing::http_reply(200, {}, "file " + r.target));
    }
  };
  Answer a = download("https://github.com/hop/0/of/4");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "file /hop/4/of/4");
  // The first request plus four followed redirects.
  ASSERT_EQ(upstream->requests().size(), 5u);
  EXPECT_EQ(upstream->requests()[4].header("Host"), "objects.githubusercontent.com");
  EXPECT_EQ(upstream->requests()[4].server_name, "objects.githubusercontent.com");

  a = download("https://github.com/hop/0/of/5");
  // Hops 0 to 4 are requested as before, and hop 4 answers with yet another redirect. Its number
  // is even, so the status reported is 301. Five more requests make ten.
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.header("X-Relay-Error"), "http 301");  // the fifth redirect is not followed
  EXPECT_EQ(upstream->requests().size(), 10u);

  // A relative target is resolved against the URL that answered, then checked and sent as checked.
  a = download("https://release-assets.githubusercontent.com/relative");
  // The dot segments are resolved: "/b/../final?x=1" becomes "/final?x=1", and the host stays that
  // of the answering URL.
  EXPECT_EQ(a.body, "file /final?x=1");
  EXPECT_EQ(upstream->requests().back().header("Host"), "release-assets.githubusercontent.com");
  EXPECT_EQ(log_text(), "");
}

TEST_F(RelayTest, DownloadRefusesRedirectsOffTheList) {
  // Each redirect breaks one rule: a host that only /fetch may use, plain HTTP, a port of its own,
  // an IP address. If one were followed to this server, the last branch would answer "payload" and
  // the expected 502 would not come.
  handler = [](const SeenRequest& r, TlsConnection& c) {
    if (r.target == "/to-fetch-host") c.send(testing::redirect_reply(302, "https://pelikord.app/payload"));
    else if (r.target == "/to-http") c.send(testing::redirect_reply(301, "http://github.com/payload"));
    else if (r.target == "/to-port") c.send(testing::redirect_reply(308, "https://github.com:8443/payload"));
    else if (r.target == "/to-ip") c.send(testing::redirect_reply(303, "https://127.0.0.1/payload"));
    else if (r.target == "/missing") c.send(testing::http_reply(404, {}, "not here"));
    else c.send(testing::http_reply(200, {}, "payload"));
  };
  const std::pair<const char*, const char*> cases[] = {
      {"/to-fetch-host", "http 302"}, {"/to-http", "http 301"}, {"/to-port", "http 308"},
      {"/to-ip", "http 303"},         {"/missing", "http 404"},
  };
  for (const auto& [path, error] : cases) {
    const Answer a = download(std::string("https://github.com") + path);
    EXPECT_EQ(a.status, 502) << path;
    EXPECT_EQ(a.header("X-Relay-Error"), error) << path;
    EXPECT_EQ(a.body, "");
  }
  // One request per case, so the count rises if even one target was fetched.
  EXPECT_EQ(upstream->requests().size(), std::size(cases));  // nothing fetched from the targets
  EXPECT_EQ(log_text(), "");
}

TEST_F(RelayTest, DownloadConnectFailureIsLogged) {
  auto closed = platform::listen_tcp("127.0.0.1:0");
  ASSERT_TRUE(closed);
  TestNetwork net = *current_test_network();
  // The port is noted before the listener is closed in the next line, so the host now leads to a
  // port where nobody listens.
  net.hosts["github.com"] = closed->port;
  closed->socket.reset();
  set_test_network(net);
  const Answer a = download("https://github.com/f");
  EXPECT_EQ(a.status, 502);
  const std::string error = a.header("X-Relay-Error");
  EXPECT_TRUE(error.starts_with("connect: ")) << error;
  // The log line repeats the text of the error header after its prefix, so an error reported by
  // the back end can be found in the log.
  EXPECT_NE(log_text().find(" netrelay: download " + error + "\n"), std::string::npos) << log_text();
}

TEST_F(RelayTest, FourSlowRequestsHoldTheFifthUntilOneEnds) {
  // Counts answers about to be sent, from handlers that run at the same time. It is still 0 while
  // the gate is closed, which shows that no slow request has been let through.
  std::atomic<int> served{0};
  handler = [&](const SeenRequest& r, TlsConnection& c) {
    if (r.target == "/slow") gate.wait();
    ++served;
    c.send(testing::http_reply(200, {}, r.target));
  };
  std::vector<std::future<Answer>> slow;
  for (int i = 0; i < 4; ++i)
    slow.push_back(std::async(std::launch::async, [&] { return fetch("https://pelikord.app/slow", "GET"); }));
  // Once four requests are at the upstream, every worker is taken, and the fifth call cannot slip
  // in ahead of them.
  ASSERT_TRUE(upstream->wait_for_requests(4));

  auto fifth = std::async(std::launch::async, [&] { return fetch("https://pelikord.app/fifth", "GET"); });
  // The fifth waits in the server, not at the upstream, while all four workers are busy.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (relay->queued_requests() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(relay->queued_requests(), 1u);
  // The queued request must not have been passed on, so the upstream still knows only the four
  // slow ones.
  EXPECT_EQ(upstream->requests().size(), 4u);
  EXPECT_EQ(served.load(), 0);

  gate.open();
  EXPECT_EQ(split(fifth.get()).second, "/fifth");
  for (auto& f : slow) EXPECT_EQ(split(f.get()).second, "/slow");
}

TEST_F(RelayTest, BadClientsLeaveTheRelayServing) {
  std::vector<platform::Socket> held;
  // Sends the bytes and then either keeps the connection open in the held list or closes it on
  // return. The result of the write is ignored, since the relay may close a bad connection at any
  // moment.
  auto raw = [&](std::string_view bytes, bool keep) {
    auto s = platform::connect_loopback(relay->port());
    ASSERT_TRUE(s);
    platform::write_all(*s, bytes);
    if (keep) held.push_back(std::move(*s));
  };
  raw("\x01\x02\x03 garbage garbage\r\n\r\n", false);
  raw("NOT HTTP AT ALL", false);
  // Six is more than the four workers. If an unfinished head occupied a worker, none would be left
  // for the fetches below.
  for (int i = 0; i < 6; ++i) raw("POST /fetch HTTP/1.1\r\nX-Relay-Tok", true);  // stalled heads
  // Heads complete, bodies cut off: the workers see the client leave mid-body.
  for (int i = 0; i < 6; ++i)
    raw("POST /fetch HTTP/1.1\r\n" + token_header() +
            "\r\nX-Relay-Url: https://pelikord.app/\r\nX-Relay-Method: POST\r\nContent-Length: 1000\r\n\r\npart",
        false);
  // With eight fetches in a row, each of the four workers need not serve one, but a relay that has
  // run out of workers fails at the first.
  for (int i = 0; i < 8; ++i) {
    const Answer a = fetch("https://pelikord.app/after", "GET");
    EXPECT_EQ(a.header("X-Relay-Status"), "200");
  }
}

TEST_F(RelayTest, IdleConnectionFloodLeavesTheRelayServing) {
  // Any local user can open connections without a token. The relay keeps at most a bounded number
  // of unfinished heads, so the flood neither fills the descriptor table nor keeps the server busy.
  // The shell raises its soft descriptor limit at start; the test's process does the same and
  // floods with as many as that limit leaves room for beside the relay's own ends (its bounded
  // unfinished and closing connections) and the fetches, 1,100 at most.
  ASSERT_TRUE(platform::raise_descriptor_limit());
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  // Taken before the flood, so that the final check can tell whether descriptors were left open.
  const std::size_t baseline = pk::testing::open_descriptor_count();
  // Both ends of every connection live in this process and count against one limit. The reserve
  // covers the relay's ends, and the 64 leave room for the fetches.
  const std::size_t reserve = baseline + kMaxUnfinishedHeads + kMaxLingering + 64;
  // This guarantees that the limit leaves room for more idle connections than the relay keeps
  // unfinished heads. With fewer, the bound would never be put to the test.
  ASSERT_GT(limit.rlim_cur, reserve + kMaxUnfinishedHeads) << "too few descriptors for a flood";
  const std::size_t flood = std::min<std::size_t>(1100, limit.rlim_cur - reserve);
  std::vector<platform::Socket> idle;
  for (std::size_t i = 0; i < flood; ++i) {
    auto s = platform::connect_loopback(relay->port());
    // Stops at the first failure; the count checked below then reports the shortfall.
    if (!s) break;
    idle.push_back(std::move(*s));
  }
  EXPECT_EQ(idle.size(), flood);

  const auto wall_start = std::chrono::steady_clock::now();
  const auto cpu_start = pk::testing::cpu_time_used();
  for (int i = 0; i < 12; ++i) {
    const auto asked = std::chrono::steady_clock::now();
    const Answer a = fetch("https://pelikord.app/during", "GET");
    EXPECT_EQ(a.header("X-Relay-Status"), "200") << i;
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5)) << i;
    // The pauses stretch the measurement to at least three seconds, in which an idle server uses
    // hardly any CPU time. A thread spinning on the idle connections would use about as much as
    // the wall time and break the limit of half.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  const auto wall = std::chrono::steady_clock::now() - wall_start;
  const auto cpu = pk::testing::cpu_time_used() - cpu_start;
  EXPECT_LT(cpu, wall / 2) << "CPU " << cpu.count() << " us";
  const auto during = pk::testing::tcp_ends_on_port(relay->port());
  // The client ends all still exist, because the test holds their sockets even where the relay has
  // closed its side. Only the server's count shows the bound.
  EXPECT_EQ(during.client, idle.size());
  EXPECT_LE(during.server, kMaxUnfinishedHeads);

  idle.clear();
  const bool closed = [&] {
    // Closing takes a moment on both sides, so this polls for up to 15 seconds, 300 times 50 ms,
    // and returns as soon as no end is left.
    for (int i = 0; i < 300; ++i) {
      const auto ends = pk::testing::tcp_ends_on_port(relay->port());
      if (ends.server == 0 && ends.client == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }();
  EXPECT_TRUE(closed);
  // Besides the relay's connections, at most the workers' kept connections to the upstream host.
  EXPECT_LE(pk::testing::open_descriptor_count(), baseline + 2 * kRelayWorkers);
}

}  // namespace
}  // namespace pk::relay
