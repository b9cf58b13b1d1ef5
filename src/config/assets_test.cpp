/*
 * Checks the embedded start page against independent sources: the decoded files are compared with
 * the source folder, and the script hash is worked out again with libsodium and compared with the
 * sources and the policy the code returns. Tests that need a file's text go through decoded(),
 * which turns a failed lookup or decode into a marker text, so the failure appears as an ordinary
 * mismatch. The comparison needs the source folder to be as it was when the set was built.
 */
#include "config/assets.h"
#include "platform/testing/test_paths.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>
#include <regex>
#include <sstream>

namespace pk::config {
namespace {

// Binary mode keeps line endings as they are on disk, which a byte-for-byte comparison needs. A
// file that cannot be opened gives an empty string.
std::string read_source(const std::string& name) {
  std::ifstream in((pk::testing::ui_source_dir() / name), std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string decoded(std::string_view path) {
  const EmbeddedAsset* a = find_asset(path);
  if (a == nullptr) return "<missing>";
  auto bytes = decode_asset(*a);
  return bytes ? *bytes : "<error " + bytes.error() + ">";
}

TEST(EmbeddedAssets, TheFourFilesDecodeToTheSourceFilesByteForByte) {
  std::vector<std::string> paths;
  for (const EmbeddedAsset& a : embedded_assets()) paths.emplace_back(a.path);
  // The whole list is compared, so an added, dropped or reordered file fails here.
  EXPECT_EQ(paths, (std::vector<std::string>{"/index.html", "/splash.js", "/splash.css", "/mark.svg"}));
  for (const char* name : {"index.html", "splash.js", "splash.css", "mark.svg"}) {
    const std::string source = read_source(name);
    // An unreadable source comes back empty; stopping here names the file instead of reporting
    // size and content mismatches.
    ASSERT_FALSE(source.empty()) << name;
    const EmbeddedAsset* a = find_asset(std::string("/") + name);
    ASSERT_NE(a, nullptr) << name;
    EXPECT_LT(a->brotli.size(), source.size()) << name << " is stored compressed";
    EXPECT_EQ(decoded(a->path), source) << name;
  }
  // The lookup neither folds case, adds the leading slash, nor maps "/" to the start page.
  EXPECT_EQ(find_asset("/INDEX.HTML"), nullptr);
  EXPECT_EQ(find_asset("index.html"), nullptr);
  EXPECT_EQ(find_asset("/retry"), nullptr);
  EXPECT_EQ(find_asset("/"), nullptr);
}

TEST(EmbeddedAssets, ContentTypesAndTheOnlyPage) {
  EXPECT_EQ(find_asset("/index.html")->content_type, "text/html; charset=utf-8");
  EXPECT_EQ(find_asset("/splash.js")->content_type, "text/javascript; charset=utf-8");
  EXPECT_EQ(find_asset("/splash.css")->content_type, "text/css; charset=utf-8");
  EXPECT_EQ(find_asset("/mark.svg")->content_type, "image/svg+xml");
  for (const EmbeddedAsset& a : embedded_assets()) EXPECT_EQ(a.html, a.path == "/index.html") << a.path;
}

TEST(EmbeddedAssets, DamagedDataIsAnErrorNotGarbage) {
  const EmbeddedAsset& js = *find_asset("/splash.js");
  // The first half is a valid beginning of a stream, so the decoder has to notice that the end
  // never comes instead of returning partial text.
  const EmbeddedAsset truncated{js.path, js.content_type, js.brotli.first(js.brotli.size() / 2), false};
  EXPECT_FALSE(decode_asset(truncated).has_value());
  // The asset's span only refers to this array, so the array must stay in scope until decode_asset
  // has returned.
  const unsigned char junk[] = {0xff, 0xff, 0xff, 0xff, 0x00, 0x13, 0x37};
  const EmbeddedAsset broken{"/x", "", junk, false};
  auto r = decode_asset(broken);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("brotli: "));
}

TEST(EmbeddedAssets, TheScriptHashIsTheSha256OfTheDecodedScriptInBase64) {
  const std::string js = decoded("/splash.js");
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(js.data()), js.size());
  // The macro's length includes the terminating zero: 32 digest bytes give 44 characters, so the
  // buffer holds 45.
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  const std::string expected = "'sha256-" + std::string(b64) + "'";
  // 8 characters for the quote and "sha256-", 44 of Base64 and the closing quote make 53.
  ASSERT_EQ(expected.size(), 53u);

  EXPECT_EQ(csp_hash_sources("/index.html"), std::vector<std::string>{expected});
  EXPECT_TRUE(csp_hash_sources("/splash.js").empty());
  EXPECT_TRUE(csp_hash_sources("/nothing.html").empty());
  EXPECT_EQ(content_security_policy_for("/index.html"),
            "default-src 'none'; script-src 'self' " + expected + "; style-src 'self'; img-src 'self'");
}

TEST(EmbeddedAssets, SourcesGoIntoTheScriptSrcDirectiveOnly) {
  const std::vector<std::string> s{"'sha256-A'", "'sha256-B'"};
  struct Case {
    const char* policy;
    const char* expected;
  } cases[] = {
      {"script-src 'self'", "script-src 'self' 'sha256-A' 'sha256-B'"},
      {"default-src 'none';script-src 'self';img-src 'self'",
       "default-src 'none';script-src 'self' 'sha256-A' 'sha256-B';img-src 'self'"},
      {"script-src-elem 'self'; script-src", "script-src-elem 'self'; script-src 'sha256-A' 'sha256-B'"},
      {"default-src 'self'", "default-src 'self'"},
      {"", ""},
  };
  // The cases cover separators without a space, a longer directive name that merely starts with
  // script-src, a directive with no value, and policies that must come back unchanged.
  for (const Case& c : cases) EXPECT_EQ(policy_with_script_sources(c.policy, s), c.expected) << c.policy;
}

// The policy admits scripts and styles only from the page's origin: the page must carry none inline.
TEST(EmbeddedAssets, ThePageHoldsNoInlineScriptOrStyle) {
  const std::string html = decoded("/index.html");
  // Group 1 is the attributes and group 2 the body. [\s\S] is used because "." stops at line
  // breaks, and the lazy *? ends each match at the nearest closing tag.
  const std::regex script_tag(R"(<script\b([^>]*)>([\s\S]*?)</script>)", std::regex::icase);
  int scripts = 0;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), script_tag); it != std::sregex_iterator(); ++it) {
    ++scripts;
    EXPECT_NE((*it)[1].str().find("src="), std::string::npos) << (*it)[0];
    EXPECT_EQ((*it)[2].str(), "") << (*it)[0];
  }
  // Without the count, a page in which the expression matched nothing would pass the loop
  // unchecked.
  EXPECT_EQ(scripts, 1);
  EXPECT_EQ(html.find("<style"), std::string::npos);
  EXPECT_EQ(html.find("style="), std::string::npos);
  EXPECT_FALSE(std::regex_search(html, std::regex(R"(\son[a-z]+\s*=)", std::regex::icase)))
      << "no inline event handler attributes";
}

}  // namespace
}  // namespace pk::config
