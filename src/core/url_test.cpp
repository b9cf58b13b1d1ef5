/*
 * Pins the URL parser, the form codec and the UTF-8 validator to literal results. Table rows go
 * through parse_url, some against a base that is itself parsed first, and each accepted result is
 * serialized and parsed once more. Further tests read what the serialized text does not show
 * directly, such as the host kind and the origin. The tests share no state.
 */
#include "core/url.h"

#include <gtest/gtest.h>

namespace pk {
namespace {

// One row of the table. An href of nullptr also skips the host check. An empty host text matches
// both a missing host and an empty one, since the test compares value_or("").
struct Case {
  const char* input;
  const char* base;  // nullptr: absolute
  const char* href;  // nullptr: must not parse
  const char* host;  // checked when not nullptr ("" = no host)
};

TEST(ParseUrl, Table) {
  const Case cases[] = {
      {"https://EXAMPLE.com:443/a/../b?x#y", nullptr, "https://example.com/b?x#y", "example.com"},
      {"  \t https://h/ \n", nullptr, "https://h/", "h"},
      {"ht\ntps://h/p\tq", nullptr, "https://h/pq", "h"},
      {"http://127.0.0.1:4123/app", nullptr, "http://127.0.0.1:4123/app", "127.0.0.1"},
      {"http://0x7f.1/", nullptr, "http://127.0.0.1/", "127.0.0.1"},
      {"http://017700000001/", nullptr, "http://127.0.0.1/", "127.0.0.1"},
      {"http://4294967295/", nullptr, "http://255.255.255.255/", nullptr},
      {"http://4294967296/", nullptr, nullptr, nullptr},
      {"http://256.0.0.1/", nullptr, nullptr, nullptr},
      {"http://1.2.3.4.5/", nullptr, nullptr, nullptr},
      {"http://1.2.3.4./", nullptr, "http://1.2.3.4/", "1.2.3.4"},
      {"http://foo.09/", nullptr, nullptr, nullptr},
      {"http://[::1]:8080/", nullptr, "http://[::1]:8080/", "[::1]"},
      {"http://[0:0:0:0:0:0:0:1]/", nullptr, "http://[::1]/", "[::1]"},
      {"http://[1:0:0:2::3:0]/", nullptr, "http://[1::2:0:0:3:0]/", nullptr},
      {"http://[::ffff:127.0.0.1]/", nullptr, "http://[::ffff:7f00:1]/", nullptr},
      {"http://[1::2::3]/", nullptr, nullptr, nullptr},
      {"http://[::1/", nullptr, nullptr, nullptr},
      {"http://h:65535/", nullptr, "http://h:65535/", "h"},
      {"http://h:65536/", nullptr, nullptr, nullptr},
      {"http://h:80/", nullptr, "http://h/", "h"},
      {"http://h:8x/", nullptr, nullptr, nullptr},
      {"https://user:pass@h/", nullptr, "https://user:pass@h/", "h"},
      {"https://:pass@h/", nullptr, "https://:pass@h/", "h"},
      {"https://a@b@h/", nullptr, "https://a%40b@h/", "h"},
      {"https://@/", nullptr, nullptr, nullptr},
      {"https://h./", nullptr, "https://h./", "h."},
      {"https://ex%41mple.com/", nullptr, "https://example.com/", "example.com"},
      {"https://ex\xc3\xa4mple.com/", nullptr, nullptr, nullptr},
      {"https://ex%C3%A4mple.com/", nullptr, nullptr, nullptr},
      {"http://a b/", nullptr, nullptr, nullptr},
      {"http://a%25b/", nullptr, nullptr, nullptr},
      {"http:", nullptr, nullptr, nullptr},
      {"http:\\\\h\\a\\b", nullptr, "http://h/a/b", "h"},
      {"https://h/a b", nullptr, "https://h/a%20b", nullptr},
      {"https://h/\x01{}", nullptr, "https://h/%01%7B%7D", nullptr},
      {"https://h/?a b'\"", nullptr, "https://h/?a%20b%27%22", nullptr},
      {"https://h/#a b`", nullptr, "https://h/#a%20b%60", nullptr},
      {"https://h/\xd0\xb6", nullptr, "https://h/%D0%B6", nullptr},
      {"http://example.com/foo/%2e%2E/bar", nullptr, "http://example.com/bar", nullptr},
      {"http://example.com/a/./b/.", nullptr, "http://example.com/a/b/", nullptr},
      {"file:///tmp/x", nullptr, "file:///tmp/x", ""},
      {"file://localhost/tmp", nullptr, "file:///tmp", ""},
      {"pelikord://open/today", nullptr, "pelikord://open/today", "open"},
      {"PELIKORD://open/waiting", nullptr, "pelikord://open/waiting", "open"},
      {"pelikord://OPEN/x", nullptr, "pelikord://OPEN/x", "OPEN"},
      {"pelikord:open/today", nullptr, "pelikord:open/today", ""},
      {"pelikord://search?q=a%20b", nullptr, "pelikord://search?q=a%20b", "search"},
      {"pelikord://a b/", nullptr, nullptr, nullptr},
      {"mailto:a@b.c", nullptr, "mailto:a@b.c", ""},
      {"javascript:alert(1)", nullptr, "javascript:alert(1)", ""},
      {"", nullptr, nullptr, nullptr},
      {"relative/path", nullptr, nullptr, nullptr},
      {"1http://h/", nullptr, nullptr, nullptr},
      {"//x/y", "https://a/b", "https://x/y", "x"},
      {"retry", "pelikord-app://main/index.html", "pelikord-app://main/retry", "main"},
      {"/thread/7?x=1", "http://127.0.0.1:4123/", "http://127.0.0.1:4123/thread/7?x=1", "127.0.0.1"},
      {"?q=1", "http://h/a/b", "http://h/a/b?q=1", nullptr},
      {"#f", "http://h/a?q", "http://h/a?q#f", nullptr},
      {"../../..", "http://h/a/b/c", "http://h/", nullptr},
      {"\\x", "http://h/a/b", "http://h/x", nullptr},
      {"x", "mailto:a", nullptr, nullptr},
      {"#f", "mailto:a", "mailto:a#f", nullptr},
      {"https:x", "https://h/a/", "https://h/a/x", nullptr},
      {"http:x", "https://h/a/", "http://x/", "x"},
  };
  for (const auto& c : cases) {
    std::optional<Url> base;
    if (c.base) {
      base = parse_url(c.base);
      ASSERT_TRUE(base) << c.base;
    }
    // The pointer refers into base, which therefore lives outside the if. Without a base it is
    // null, and relative/path must fail.
    const auto got = parse_url(c.input, base ? &*base : nullptr);
    if (!c.href) {
      EXPECT_FALSE(got) << '"' << c.input << "\" parsed as " << (got ? got->href() : "");
      continue;
    }
    ASSERT_TRUE(got) << '"' << c.input << "\" did not parse";
    EXPECT_EQ(got->href(), c.href) << c.input;
    if (c.host) {
      EXPECT_EQ(got->host.value_or(""), c.host) << c.input;
    }
    // Serializing and parsing again is stable.
    const auto again = parse_url(got->href());
    // No base is passed this time, so even a result resolved from a relative reference must stand
    // as an absolute URL.
    ASSERT_TRUE(again) << got->href();
    // a@b@h serializes as a%40b@h; a second pass must keep %40 and not escape its '%' again.
    EXPECT_EQ(again->href(), got->href());
  }
}

TEST(ParseUrl, PartsAndOrigin) {
  const auto u = parse_url("https://Api.Example.com:8443/a/b?x=1#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->host_kind, HostKind::kDomain);
  EXPECT_EQ(u->port, 8443);
  EXPECT_EQ(u->pathname(), "/a/b");
  EXPECT_EQ(u->query, "x=1");
  EXPECT_EQ(u->fragment, "frag");
  EXPECT_EQ(u->origin(), "https://api.example.com:8443");
  EXPECT_EQ(parse_url("http://127.0.0.1:41234/")->origin(), "http://127.0.0.1:41234");
  EXPECT_EQ(parse_url("pelikord://open/today")->origin(), "null");
  const auto deep = parse_url("pelikord://search/?q=x");
  // The slash after the host makes one empty segment, hence "/"; without it the path list of a
  // non-special URL stays empty.
  EXPECT_EQ(deep->pathname(), "/");
  EXPECT_EQ(parse_url("pelikord://search?q=x")->pathname(), "");
  EXPECT_EQ(parse_url("http://[::1]/")->host_kind, HostKind::kIpv6);
  EXPECT_EQ(parse_url("http://10.0.0.1/")->host_kind, HostKind::kIpv4);
  EXPECT_TRUE(parse_url("about:blank")->opaque_path);
}

TEST(FormUrlencoded, SerializeAndParse) {
  // Escaping works on bytes: the two-byte letter becomes %D0%B6. '~' is escaped here although '-',
  // '.' and '_' are not.
  EXPECT_EQ(form_urlencode("a b&\xd0\xb6*-._~!"), "a+b%26%D0%B6*-._%7E%21");
  EXPECT_EQ(form_urlencode(""), "");
  using P = std::vector<std::pair<std::string, std::string>>;
  // Repeated names stay separate pairs in their order, which a map would lose.
  EXPECT_EQ(form_urldecode("q=a%20b&q=c"), (P{{"q", "a b"}, {"q", "c"}}));
  // Only the first '=' splits a pair, so x=1=2 gives the value 1=2; a name without '=' gets an
  // empty value.
  EXPECT_EQ(form_urldecode("&&q&x=1=2&a+b=c+d"), (P{{"q", ""}, {"x", "1=2"}, {"a b", "c d"}}));
  EXPECT_EQ(form_urldecode("q=%ff%zz%"), (P{{"q", "\xEF\xBF\xBD%zz%"}}));
  EXPECT_EQ(form_urldecode(""), P{});
}

TEST(Utf8, ValidateAndReplace) {
  EXPECT_TRUE(is_valid_utf8("abc \xd0\xb6 \xe2\x82\xac \xf0\x9f\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xf4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(is_valid_utf8("\xe2\x82"));          // cut short
  // The literal is split because 'b' is a hex digit and would extend the \xff escape.
  EXPECT_EQ(utf8_lossy("a\xff" "b"), "a\xEF\xBF\xBD" "b");
  // 0xE2 0x82 is one cut-off sequence: the mismatch comes at k = 2, so both bytes become one
  // U+FFFD and x survives.
  EXPECT_EQ(utf8_lossy("\xe2\x82" "x"), "\xEF\xBF\xBD" "x");
  EXPECT_EQ(utf8_lossy("\xf0\x9f\x98"), "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace pk
