/*
 * Pins how links, search texts and the restart file turn into routes, and how a route is kept on
 * the back end's origin. Most checks run a table of inputs and expected results that prints the
 * input on failure, so a new rule usually needs just a new row. Only the InitialRoute fixture
 * touches the disk, in a temporary folder made anew for each test. The pending link is tested on a
 * local object, not the process-wide one, so no route leaks between tests.
 */
#include "core/deep_link.h"

#include <gtest/gtest.h>

#include <fstream>

namespace pk {
namespace {

namespace fs = std::filesystem;

// Only leading slashes are dropped, so "open//today" matches and "open/today/" does not. The path
// isn't percent-decoded: "%31" fails at the "%" instead of passing as "1". Thread digits are kept
// as text, so "0042" keeps its zeros.
TEST(DeepLink, Routes) {
  // The longest id allowed; the row that adds one more 7 makes 19 digits and gives nothing.
  const std::string digits18(18, '7');
  const std::string letters300(300, 'a');
  const struct {
    std::string link;
    // nullopt means that the link opens no page, which differs from "/", the route of open/today.
    std::optional<std::string> route;
  } cases[] = {
      {"pelikord://open/today", "/"},
      {"pelikord://open//today", "/"},
      {"pelikord://open/today/", std::nullopt},
      {"PELIKORD://open/waiting", "/?view=awaiting_me"},
      {"pelikord://open/deadlines", "/?view=facts"},
      {"pelikord://open/deadlines?x=1#f", "/?view=facts"},  // query and fragment ignored
      {"pelikord://open/tomorrow", std::nullopt},
      {"pelikord://open", std::nullopt},
      {"pelikord://OPEN/today", std::nullopt},  // the host is compared exactly
      {"pelikord:open/today", std::nullopt},    // no host
      {"pelikord://thread/0042", "/thread/0042"},
      {"pelikord://thread/" + digits18, "/thread/" + digits18},
      {"pelikord://thread/" + digits18 + "7", std::nullopt},
      {"pelikord://thread/", std::nullopt},
      {"pelikord://thread/12a", std::nullopt},
      {"pelikord://thread/%31", std::nullopt},
      {"pelikord://thread/1/2", std::nullopt},
      {"pelikord://search?q=a%20b&q=c", "/?find=a+b"},
      {"pelikord://search/?q=x", "/?find=x"},
      {"pelikord://search?q=x", "/?find=x"},
      {"pelikord://search/x?q=1", std::nullopt},
      {"pelikord://search", "/?find="},
      {"pelikord://search?other=1", "/?find="},
      {"pelikord://search?q=%D0%B6+%26", "/?find=%D0%B6+%26"},
      {"pelikord://search?q=%09tab%09in", "/?find=tabin"},
      {"pelikord://search?q=+%20x+", "/?find=x"},
      {"pelikord://search?q=" + letters300, "/?find=" + std::string(200, 'a')},
      {"pelikord://search?q=%FF", "/?find=%EF%BF%BD"},  // invalid UTF-8 becomes U+FFFD
      {"https://open/today", std::nullopt},
      {"pelikord-x://open/today", std::nullopt},
      {"/usr/bin/pelikord", std::nullopt},
      {"--hidden", std::nullopt},
      {"", std::nullopt},
      {"pelikord://a b/", std::nullopt},  // does not parse
  };
  for (const auto& c : cases) EXPECT_EQ(deep_link_route(c.link), c.route) << c.link;
}

TEST(DeepLink, FirstRouteOfTheArguments) {
  // Both links are valid, so the result shows that the earlier one wins.
  EXPECT_EQ(first_deep_link_route({"/opt/pelikord/pelikord", "--hidden", "pelikord://open/deadlines",
                                   "pelikord://open/today"}),
            "/?view=facts");
  // A link of the right scheme that maps to no page doesn't end the scan.
  EXPECT_EQ(first_deep_link_route({"pelikord://nothing", "pelikord://thread/9"}), "/thread/9");
  EXPECT_EQ(first_deep_link_route({"/opt/pelikord/pelikord", "--hidden"}), std::nullopt);
  EXPECT_EQ(first_deep_link_route({}), std::nullopt);
}

TEST(DeepLink, SearchText) {
  // The empty piece between the two "&" yields no match, "+" decodes to a space, and the later q
  // is ignored.
  EXPECT_EQ(search_query_param("a=1&&q=x+y&q=z"), (std::pair<std::string, std::string>{"q", "x y"}));
  // A bare name counts as present with an empty value, unlike a missing q.
  EXPECT_EQ(search_query_param("q"), (std::pair<std::string, std::string>{"q", ""}));
  EXPECT_EQ(search_query_param("Q=1&qq=2"), std::nullopt);
  // 200 characters, not bytes: a Cyrillic text keeps 200 letters of two bytes each.
  std::string zh;
  // Two bytes make one letter, so this text has 250 characters in 500 bytes; a cut at 200 bytes
  // would keep only 100 letters.
  for (int i = 0; i < 250; ++i) zh += "\xD0\xB6";
  std::string want = "/?find=";
  for (int i = 0; i < 200; ++i) want += "%D0%B6";
  EXPECT_EQ(search_route(zh), want);
  // Control characters are dropped before the cut, so they do not count.
  EXPECT_EQ(search_route("\x01\x7F\xC2\x85" + std::string(200, 'b') + "c"), "/?find=" + std::string(200, 'b'));
  // Trimming covers Unicode white space too: U+00A0 in front and U+3000 behind go together with
  // the plain spaces. Form encoding also escapes "~".
  EXPECT_EQ(search_route("\xC2\xA0 a&b=c/d~ \xE3\x80\x80"), "/?find=a%26b%3Dc%2Fd%7E");
  EXPECT_EQ(search_route("   "), "/?find=");
}

// Nothing is trimmed here, so " /x" falls back to "/"; initial_route trims before it calls this.
// The control check works on code points: C2 85 is the single control U+0085, while the lone byte
// FF is no character and passes unchanged.
TEST(DeepLink, SanitizeRoute) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "/"},
      {"app/settings", "/"},
      {"//evil.example/x", "/"},
      {"/app\\..\\x", "/"},
      {"/app/settings?tab=notify#top", "/app/settings?tab=notify#top"},
      {"/", "/"},
      {" /x", "/"},
      // The URL parser drops tab, LF and CR, so each of these would leave the origin.
      {"/\t/127.0.0.1:18777/x", "/"},
      {"/\n/evil.example/x", "/"},
      {"/\r/evil.example/x", "/"},
      {"/app\x7f", "/"},
      {"/app/\xc2\x85x", "/"},
      {"/app/\x01", "/"},
      {"/поиск?q=\xd0\xb4", "/поиск?q=\xd0\xb4"},
      {"/x\xffy", "/x\xffy"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_route(c.in), c.want) << c.in;
}

// "/..//evil.example/x" passes sanitize_route because its second character is a dot. Resolving
// removes the "..", and the double slash left over is part of the path, as the host is already
// set.
TEST(DeepLink, BackendRouteUrlStaysOnTheBackEndsOrigin) {
  const struct {
    // A std::string with an explicit length carries the NUL byte of the last row, where a C string
    // would end after "/a".
    std::string route;
    std::optional<std::string> want;
  } cases[] = {
      {"/app/settings?tab=notify#top", "http://127.0.0.1:4123/app/settings?tab=notify#top"},
      {"/\t/127.0.0.1:18777/x", "http://127.0.0.1:4123/"},
      {"/..//evil.example/x", "http://127.0.0.1:4123//evil.example/x"},
      {"//evil.example/x", "http://127.0.0.1:4123/"},
      {std::string("/a\0/b", 5), "http://127.0.0.1:4123/"},
  };
  for (const auto& c : cases) EXPECT_EQ(backend_route_url(4123, c.route), c.want) << c.route;
}

class InitialRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array, not a pointer
    // to a literal.
    char tmpl[] = "/tmp/pk-route-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Spelled out by hand, so a changed name in DataLayout makes these tests fail.
  fs::path file() const { return dir_ / "open-after-restart.txt"; }
  // The temporary stream closes at the end of the statement, so the bytes are on file before
  // initial_route reads them.
  void put(const std::string& bytes) const { std::ofstream(file(), std::ios::binary) << bytes; }

  fs::path dir_;
};

TEST_F(InitialRoute, PendingRouteWinsAndLeavesTheFile) {
  put("/thread/7");
  EXPECT_EQ(initial_route("/?view=facts", DataLayout(dir_)), "/?view=facts");
  EXPECT_TRUE(fs::exists(file()));
}

TEST_F(InitialRoute, FileIsReadOnce) {
  const struct {
    const char* content;
    std::optional<std::string> want;
  } cases[] = {
      {"  /thread/7 \n", "/thread/7"},
      {"//x", "/"},
      {"thread/7", "/"},
      {"", "/"},
      {"/a\xFF", std::nullopt},  // not UTF-8
  };
  for (const auto& c : cases) {
    // Writes the file afresh for each row, since the call before has removed it. An empty file
    // still gives "/", but invalid UTF-8 gives nothing; the file goes in both cases.
    put(c.content);
    EXPECT_EQ(initial_route(std::nullopt, DataLayout(dir_)), c.want) << c.content;
    EXPECT_FALSE(fs::exists(file())) << c.content;
  }
  EXPECT_EQ(initial_route(std::nullopt, DataLayout(dir_)), std::nullopt);  // no file
}

TEST_F(InitialRoute, FolderInPlaceOfTheFileGivesNothing) {
  fs::create_directory(file());
  EXPECT_EQ(initial_route(std::nullopt, DataLayout(dir_)), std::nullopt);
  EXPECT_TRUE(fs::is_directory(file()));  // nothing but the file is ever removed
}

TEST(PendingDeepLink, NewerRouteReplacesOlderAndTakeEmpties) {
  PendingDeepLink link;
  EXPECT_FALSE(link.has_route());
  link.store("/thread/1");
  link.store("/?view=facts");
  EXPECT_TRUE(link.has_route());
  // The callback gets the slot by reference and empties it under the lock, so the take() below
  // finds nothing. It must not call other methods of link: the mutex isn't recursive.
  const auto seen = link.with_lock([](std::optional<std::string>& r) { return std::exchange(r, std::nullopt); });
  EXPECT_EQ(seen, "/?view=facts");
  EXPECT_EQ(link.take(), std::nullopt);
  link.store("/");
  EXPECT_EQ(link.take(), "/");
  EXPECT_FALSE(link.has_route());
}

}  // namespace
}  // namespace pk
