/*
 * Tests the proxy rules on values built in memory, without reading the desktop. The first test
 * looks up one scheme in a list, the second applies the rules to raw settings, and the third
 * converts desktop settings to the raw form. The third also passes its result on to the rules,
 * which is the path read_system_proxy takes after its read.
 */
#include "core/system_proxy.h"

#include <gtest/gtest.h>

#include "platform/proxy_settings.h"

namespace pk {
namespace {

// The hosts that begin each bypass list, and the whole list when the overrides add nothing.
constexpr const char* kDefaults = "127.0.0.1,localhost,::1";

TEST(FindProxyForScheme, Entries) {
  const struct {
    const char* list;
    const char* scheme;
    // An empty string and nothing are different answers: "https=" has an entry without a value,
    // while a list without that scheme has no entry.
    std::optional<std::string> want;
  } cases[] = {
      {"http=h:1;https=s:2", "https", "s:2"},
      {"https=s:2;http=h:1", "http", "h:1"},  // "https=" never matches http
      {" https = s:2 ;http=h:1", "https", std::nullopt},  // the name must touch "="
      {"  https= s:2  ; x", "https", "s:2"},
      {"https=;http=h:1", "https", ""},
      {"HTTPS=s:2", "https", std::nullopt},  // case-sensitive
      {"socks=s:3", "http", std::nullopt},
      {"", "http", std::nullopt},
      {"http=a;http=b", "http", "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(find_proxy_for_scheme(c.list, c.scheme), c.want) << c.list << " " << c.scheme;
}

TEST(SystemProxyRules, Table) {
  using S = std::optional<std::string>;
  // In the override row "*.intra" becomes ".intra", "10.*" is dropped for its remaining star, and
  // the second "intranet" is a repeat. LOCALHOST and <LOCAL> stay because the comparison is
  // case-sensitive. A server text without "=" is taken whole, so "a:1;b:2" keeps its semicolon.
  const struct {
    const char* what;
    ProxySettings in;
    std::optional<std::string> url;  // nothing: no proxy
    std::string bypass = kDefaults;
  } cases[] = {
      {"off with a server", {0, S("h:8080"), S("")}, std::nullopt},
      {"switch unreadable", {std::nullopt, S("h:8080"), S("")}, std::nullopt},
      {"no server", {1, std::nullopt, S("")}, std::nullopt},
      {"blank server", {1, S(" \t "), S("")}, std::nullopt},
      {"host:port", {1, S(" proxy.lan:3128 "), std::nullopt}, "http://proxy.lan:3128"},
      {"with a scheme", {1, S("socks5://p:1080"), std::nullopt}, "socks5://p:1080"},
      {"https wins", {1, S("http=h:1;https=s:2"), std::nullopt}, "http://s:2"},
      {"http only", {1, S("http=h:1;ftp=f:3"), std::nullopt}, "http://h:1"},
      {"socks only", {1, S("socks=k:4"), std::nullopt}, std::nullopt},
      {"empty https not replaced by http", {1, S("https=;http=h:1"), std::nullopt}, std::nullopt},
      {"blank inside", {1, S("h :8080"), std::nullopt}, std::nullopt},
      {"no-break space inside", {1, S("h\xC2\xA0:8080"), std::nullopt}, std::nullopt},
      {"control inside", {1, S("h\x7f:1"), std::nullopt}, std::nullopt},
      {"two pairs without =", {1, S("a:1;b:2"), std::nullopt}, "http://a:1;b:2"},
      {"override list",
       {1, S("h:1"), S("<local>;*.intra; 10.*;intranet;;intranet;*.")},
       "http://h:1",
       "127.0.0.1,localhost,::1,.intra,intranet,."},
      {"override repeats a default", {1, S("h:1"), S("localhost;::1;LOCALHOST")}, "http://h:1",
       "127.0.0.1,localhost,::1,LOCALHOST"},
      {"wildcard alone", {1, S("h:1"), S("*;<LOCAL>")}, "http://h:1", "127.0.0.1,localhost,::1,<LOCAL>"},
  };
  for (const auto& c : cases) {
    const auto got = system_proxy_from_settings(c.in);
    // Stops the test on a mismatch, so that past the next line both optionals are known to hold a
    // value.
    ASSERT_EQ(got.has_value(), c.url.has_value()) << c.what;
    if (!got) continue;
    EXPECT_EQ(got->url, *c.url) << c.what;
    EXPECT_EQ(got->bypass, c.bypass) << c.what;
  }
}

TEST(SystemProxyRules, FromDesktopSettings) {
  platform::DesktopProxySettings d;
  d.mode = "manual";
  d.http = {"web.lan", 3128};
  d.https = {"secure.lan", 8443};
  d.socks = {"socks.lan", 1080};
  d.ftp = {"", 21};  // no host: not an entry
  d.ignore_hosts = {"localhost", "127.0.0.0/8", "::1", "*.corp"};
  ProxySettings raw = proxy_settings_from_desktop(d);
  EXPECT_EQ(raw.enable, 1u);
  // The order is that of the conversion's own table, https first, not the order of the assignments
  // above.
  EXPECT_EQ(raw.server, "https=secure.lan:8443;http=web.lan:3128;socks=socks.lan:1080");
  EXPECT_EQ(raw.override_list, "localhost;127.0.0.0/8;::1;*.corp");
  auto proxy = system_proxy_from_settings(raw);
  ASSERT_TRUE(proxy);
  EXPECT_EQ(proxy->url, "http://secure.lan:8443");
  // localhost and ::1 are already among the defaults and are not added again.
  EXPECT_EQ(proxy->bypass, "127.0.0.1,localhost,::1,127.0.0.0/8,.corp");

  // Without an https host the rules fall back to the http entry.
  d.https = {"", 0};
  d.http = {"::1", 3128};  // an IPv6 address goes in brackets
  proxy = system_proxy_from_settings(proxy_settings_from_desktop(d));
  ASSERT_TRUE(proxy);
  EXPECT_EQ(proxy->url, "http://[::1]:3128");

  d.http = {"web.lan", 0};  // a host without a port is no server
  EXPECT_EQ(proxy_settings_from_desktop(d).server, "socks=socks.lan:1080");
  // The mode is still manual, but socks is the only entry left and the rules look only for https
  // and http.
  EXPECT_FALSE(system_proxy_from_settings(proxy_settings_from_desktop(d)));

  // Gives http a usable server again, so that the mode alone decides the outcome below.
  d.http = {"web.lan", 3128};
  for (const char* mode : {"none", "auto", ""}) {
    d.mode = mode;
    EXPECT_EQ(proxy_settings_from_desktop(d).enable, 0u) << mode;
    EXPECT_FALSE(system_proxy_from_settings(proxy_settings_from_desktop(d))) << mode;
  }
}

}  // namespace
}  // namespace pk
