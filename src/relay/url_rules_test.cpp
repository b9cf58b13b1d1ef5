/*
 * Checks the relay's rules mostly through tables of inputs and expected answers: allowed URLs,
 * redirects, methods, time-outs, reply fields, error texts and the choice of proxy. None of these
 * cases opens a connection. The last test is the exception to the pure input and output style, as
 * it writes a real file below the temporary folder and looks at its content and mode.
 */
#include "relay/url_rules.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "relay/fetch.h"
#include "relay/headers.h"
#include "relay/net_relay.h"
#include "relay/replies.h"

namespace pk::relay {
namespace {

// An accepted row also pins the normal form that goes upstream: scheme and host in lower case,
// ":443" gone, and "/a/../b" shortened to "/b".
TEST(RelayUrlRule, FetchAllowList) {
  struct Case {
    const char* url;
    const char* sent;  // the URL sent upstream; nullptr: refused
  };
  const Case cases[] = {
      {"https://pelikord.app/api/v1?x=1#frag", "https://pelikord.app/api/v1?x=1#frag"},
      {"HTTPS://PELIKORD.APP/Path", "https://pelikord.app/Path"},
      {"https://pelikord.app:443/a/../b", "https://pelikord.app/b"},
      {"https://:secret@pelikord.app/", "https://:secret@pelikord.app/"},
      {"https://login.microsoftonline.com/common/oauth2/v2.0/token",
       "https://login.microsoftonline.com/common/oauth2/v2.0/token"},
      {"https://registry.ollama.ai/v2/library/x/manifests/latest",
       "https://registry.ollama.ai/v2/library/x/manifests/latest"},
      {"http://pelikord.app/", nullptr},
      {"https://pelikord.app:8443/", nullptr},
      {"https://user@pelikord.app/", nullptr},
      {"https://user:pw@pelikord.app/", nullptr},
      {"https://api.pelikord.app/", nullptr},
      {"https://pelikord.app./", nullptr},
      {"https://pelikord.app.example.com/", nullptr},
      {"https://xpelikord.app/", nullptr},
      {"https://127.0.0.1/", nullptr},
      {"https://2130706433/", nullptr},
      {"https://[::1]/", nullptr},
      {"https://p\xc3\xa9likord.app/", nullptr},       // non-ASCII host
      {"https://pelik\xd0\xberd.app/", nullptr},        // Cyrillic o
      {"https://pelikord.app%2F@evil.example/", nullptr},  // user name
      {"/api/v1", nullptr},
      {"pelikord.app/api", nullptr},
      {"", nullptr},
      {"wss://pelikord.app/", nullptr},
      {"https://github.com/", nullptr},  // a download host
  };
  for (const Case& c : cases) {
    const auto url = is_allowed_relay_url(c.url, fetch_allow_list);
    if (c.sent == nullptr) {
      EXPECT_FALSE(url) << c.url;
    } else {
      // Ends the test on a wrongly refused row, because the next line would otherwise read an
      // empty optional.
      ASSERT_TRUE(url) << c.url;
      EXPECT_EQ(url->href(), c.sent) << c.url;
    }
  }
}

// Listed hosts match whole: neither api.github.com nor the bare parent githubusercontent.com gets
// in through a listed relative. The last two rows are hosts that the fetch list accepts, so a
// mix-up of the two lists would show here.
TEST(RelayUrlRule, DownloadAllowList) {
  const std::pair<const char*, bool> cases[] = {
      {"https://github.com/o/r/releases/download/v1/f.zip", true},
      {"https://objects.githubusercontent.com/x", true},
      {"https://release-assets.githubusercontent.com/x", true},
      {"https://GitHub.com:443/o", true},
      {"https://api.github.com/", false},
      {"https://githubusercontent.com/", false},
      {"http://github.com/", false},
      {"https://github.com:444/", false},
      {"https://pelikord.app/", false},
      {"https://registry.ollama.ai/", false},
  };
  for (const auto& [url, allowed] : cases) EXPECT_EQ(is_allowed_download_url(url), allowed) << url;
}

TEST(RelayUrlRule, RedirectPolicy) {
  const std::vector<std::string> one = {"https://github.com/a"};
  // Four and five visited URLs sit on either side of the limit. The entries are all alike because
  // only their number counts; a repeated URL is not treated as a loop.
  const std::vector<std::string> four(4, "https://github.com/a");
  const std::vector<std::string> five(5, "https://github.com/a");
  EXPECT_EQ(relay_redirect_policy("https://objects.githubusercontent.com/f", one), RedirectAction::kFollow);
  EXPECT_EQ(relay_redirect_policy("https://objects.githubusercontent.com/f", four), RedirectAction::kFollow);
  EXPECT_EQ(relay_redirect_policy("https://objects.githubusercontent.com/f", five), RedirectAction::kStop);
  // Just one URL was visited here, so a stop can come only from the target itself.
  for (const char* target : {"https://pelikord.app/f", "http://github.com/f", "https://github.com:8443/f",
                             "https://u@github.com/f", "https://127.0.0.1/f", "not a url", ""})
    EXPECT_EQ(relay_redirect_policy(target, one), RedirectAction::kStop) << target;
}

TEST(RelayRequestRules, MethodsAndTimeout) {
  for (const char* m : {"GET", "POST", "PUT", "PATCH", "DELETE"}) EXPECT_TRUE(is_relay_method(m)) << m;
  // The comparison is exact, so a known method in lower or mixed case is refused like an unknown
  // one.
  for (const char* m : {"get", "Post", "HEAD", "OPTIONS", "CONNECT", "TRACE", ""}) EXPECT_FALSE(is_relay_method(m)) << m;

  // "0" is a valid number and is raised to 1, whereas "-5" and "4.5" are not all digits and give
  // the default 30. The last two rows differ by one: the first is the largest 64-bit value and is
  // clamped to 120, the second overflows and gives 30.
  const std::pair<std::optional<std::string>, std::uint64_t> timeouts[] = {
      {std::nullopt, 30}, {"0", 1},     {"1", 1},    {"45", 45}, {"+45", 45}, {"120", 120},
      {"121", 120},       {"-5", 30},   {"abc", 30}, {"4.5", 30}, {"", 30},   {"+", 30},
      {" 5", 30},         {"5 ", 30},   {"++5", 30}, {"18446744073709551615", 120},
      {"18446744073709551616", 30},
  };
  for (const auto& [text, seconds] : timeouts) EXPECT_EQ(relay_timeout_seconds(text), seconds) << text.value_or("<none>");
}

TEST(RelayReplies, FindRequestHeader) {
  // The same name appears twice in different case, which shows that the look-up ignores case and
  // that the first match wins.
  const HeaderList headers = {{"x-relay-url", "first"}, {"X-Relay-Token", "t"}, {"X-RELAY-URL", "second"}};
  EXPECT_EQ(find_request_header(headers, "X-Relay-Url"), "first");
  EXPECT_EQ(find_request_header(headers, "x-relay-token"), "t");
  EXPECT_EQ(find_request_header(headers, "X-Relay-Method"), std::nullopt);
}

TEST(RelayReplies, AsciiHeaderKeepsPrintableAsciiUpTo300) {
  // The twelve bytes of the Cyrillic word vanish but the blanks on both sides stay, hence two
  // blanks in the result.
  EXPECT_EQ(ascii_header("X-Relay-Error", "connect: \xd0\x9e\xd1\x88\xd0\xb8\xd0\xb1\xd0\xba\xd0\xb0 tcp").value,
            "connect:  tcp");
  // The literal is split after \x7f because a hex escape takes in every hex digit that follows,
  // and "d" is one.
  EXPECT_EQ(ascii_header("X-Relay-Error", "a\tb\r\nc\x7f" "d~").value, "abcd~");
  const std::string long_text(400, 'x');
  EXPECT_EQ(ascii_header("X-Relay-Error", long_text).value, std::string(300, 'x'));
  EXPECT_EQ(ascii_header("X-Relay-Error", "\x01\x02").value, "");
  EXPECT_EQ(ascii_header("Content-Type", "application/octet-stream").name, "Content-Type");
}

TEST(RelayReplies, ErrorKindAndRootCause) {
  const std::pair<CURLcode, const char*> kinds[] = {
      {CURLE_OPERATION_TIMEDOUT, "timeout"},   {CURLE_COULDNT_CONNECT, "connect"},
      {CURLE_COULDNT_RESOLVE_HOST, "connect"}, {CURLE_PEER_FAILED_VERIFICATION, "connect"},
      {CURLE_SSL_CONNECT_ERROR, "connect"},    {CURLE_COULDNT_RESOLVE_PROXY, "connect"},
      {CURLE_RECV_ERROR, "request"},           {CURLE_BAD_FUNCTION_ARGUMENT, "request"},
      {CURLE_PARTIAL_FILE, "request"},
  };
  // Receive errors, partial files and bad arguments are not listed in the switch and reach its
  // default, "request".
  for (const auto& [code, kind] : kinds) {
    EXPECT_EQ(relay_error_kind(ClientError{code, {"x"}}), kind) << code;
    // All three kinds have seven letters, so the separator in upstream_error_text starts at the
    // same offset for each.
    EXPECT_EQ(std::string(kind).size(), 7u);
  }
  EXPECT_EQ(root_cause_text(ClientError{CURLE_COULDNT_CONNECT, {"outer", "inner"}}), "inner");
  EXPECT_EQ(upstream_error_text(ClientError{CURLE_COULDNT_CONNECT, {"only"}}), "connect: only");
}

// Names come out in lower case and sorted, and the later of two set-cookie fields replaces the
// earlier. Fields with a non-ASCII byte in the name or value are left out whole, as is the value
// with \x7f, while a tab is kept and escaped.
TEST(RelayFetch, ResponseHeaderObject) {
  const HeaderList headers = {
      {"Set-Cookie", "a=1"},     {"Content-Type", "text/plain"}, {"set-cookie", "b=2"},
      {"X-Tab", "a\tb"},         {"X-Quote", "say \"hi\" \\o/"}, {"X-Utf8", "caf\xc3\xa9"},
      {"X-Del", "a\x7f"},        {"X-Empty", ""},                {"Content-Length", "12"},
      {"X-B\xe9" "d", "latin-1 name"}, {"\xff\xfe", "v"},           {"X-Cut\xc3", "v"},
  };
  const std::string object = response_header_object(headers);
  EXPECT_EQ(object,
            R"({"content-length":"12","content-type":"text/plain","set-cookie":"b=2","x-empty":"",)"
            R"("x-quote":"say \"hi\" \\o/","x-tab":"a\tb"})");
  // A raw line break would split the object over several lines.
  EXPECT_EQ(object.find('\n'), std::string::npos);
  EXPECT_EQ(response_header_object({}), "{}");
}

TEST(RelayProxy, EnvironmentDecidesBeforeTheSystemProxy) {
  const SystemProxy system{"http://proxy.lan:3128", "127.0.0.1,localhost,::1,.lan"};
  // Builds a look-up over a fixed map, so the variables of the machine running the test have no
  // influence. The map is captured by value because the returned function outlives the parameter.
  auto env_of = [](std::map<std::string, std::string> vars) {
    return [vars](const std::string& n) -> std::optional<std::string> {
      auto it = vars.find(n);
      return it == vars.end() ? std::nullopt : std::optional(it->second);
    };
  };
  EXPECT_EQ(choose_relay_proxy(env_of({}), system)->url, system.url);
  // NO_PROXY alone names no proxy, so the system's proxy stays in force with its own bypass list.
  EXPECT_EQ(choose_relay_proxy(env_of({{"NO_PROXY", "x"}}), system)->bypass, system.bypass);
  // A variable set to empty text counts as not set.
  EXPECT_EQ(choose_relay_proxy(env_of({{"HTTPS_PROXY", ""}}), system)->url, system.url);
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"})
    EXPECT_FALSE(choose_relay_proxy(env_of({{name, "http://p:1"}}), system)) << name;
  EXPECT_FALSE(choose_relay_proxy(env_of({}), std::nullopt));
}

TEST(RelayTestFile, WrittenWholeForTheOwnerOnly) {
  // The process id keeps test runs that go on at the same time out of each other's folder.
  const auto dir = std::filesystem::temp_directory_path() / ("relay-file-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const auto file = dir / "relay-test.txt";
  {
    // The inner block closes the stream, so the old text is on disk before the file is replaced.
    std::ofstream old(file);
    old << "an older and longer value\n";
  }
  // Starts from the widest mode, so the 0600 found later cannot be left over from the old file's
  // narrower rights.
  std::filesystem::permissions(file, std::filesystem::perms::all);
  const std::string value = "54321:" + std::string(48, 'a');
  ASSERT_TRUE(write_relay_test_file(DataLayout(dir), value));
  std::ifstream in(file, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), value);
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask removes the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(dir / "relay-test.txt.tmp"));

  // A folder where the file should be: the write fails and leaves no sibling behind.
  std::filesystem::remove(file);
  std::filesystem::create_directory(file);
  EXPECT_FALSE(write_relay_test_file(DataLayout(dir), value));
  EXPECT_FALSE(std::filesystem::exists(dir / "relay-test.txt.tmp"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace pk::relay
