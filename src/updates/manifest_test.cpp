/*
 * Runs two tables, one over the time parser and one over the manifest reader. Manifest rows are
 * built from a shared frame into which each row splices its own members, so a row differs from a
 * good manifest only in what it tests. A row expects a release, no release, or an error with a
 * given beginning.
 */
#include "updates/manifest.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "update_server.h"

namespace pk::updates {
namespace {

// A fixed key instead of installer_key(), so that the table gives the same results on every
// architecture.
constexpr const char* kKey = "linux-x86_64";
constexpr const char* kRunning = "0.10.0";

// Most refused rows break a single rule: no offset, an offset without its colon, an offset hour of
// 24, a space in place of "T", a dot without digits, text after the "Z", a month of one digit.
TEST(Rfc3339, Table) {
  // Several rows write this one instant differently: 12:00 minus 3 hours and 03:30 plus 5:30 are
  // both 09:00 UTC.
  const std::int64_t may1_9utc = 1'777'626'000;  // 2026-05-01T09:00:00Z
  const struct {
    const char* text;
    // Empty means refused. Zero could not stand for that, since it is the valid result for the
    // start of 1970.
    std::optional<std::int64_t> want;
  } cases[] = {
      {"2026-05-01T09:00:00Z", may1_9utc},
      {"2026-05-01t09:00:00z", may1_9utc},
      {"2026-05-01T12:00:00+03:00", may1_9utc},
      {"2026-05-01T03:30:00-05:30", may1_9utc},
      {"2026-05-01T09:00:00.123456Z", may1_9utc},
      {"2026-05-01T00:30:00+01:00", may1_9utc - 9 * 3600 - 1800},  // the day before in UTC
      {"2024-02-29T00:00:00Z", 1'709'164'800},
      {"1970-01-01T00:00:00Z", 0},
      {"2016-12-31T23:59:60Z", 1'483'228'800},  // a leap second counts as the next second
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2026-13-01T00:00:00Z", std::nullopt},
      {"2026-05-01T24:00:00Z", std::nullopt},
      {"2026-05-01T09:60:00Z", std::nullopt},
      {"2026-05-01T09:00:00", std::nullopt},
      {"2026-05-01T09:00:00+0300", std::nullopt},
      {"2026-05-01T09:00:00+24:00", std::nullopt},
      {"2026-05-01 09:00:00Z", std::nullopt},
      {"2026-05-01T09:00:00.Z", std::nullopt},
      {"2026-05-01T09:00:00Zx", std::nullopt},
      {"2026-5-01T09:00:00Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_rfc3339(c.text), c.want) << c.text;
}

// Unknown members may have any type and may even repeat, while a known member that appears twice
// makes the whole document unreadable.
TEST(Manifest, Table) {
  const std::string sig = fixtures::minisign_sign("installer");
  const std::string url = "https://updates.pelikord.example/files/pelikord-0.11.0";
  // A manifest as the server publishes it, with member text spliced in.
  auto doc = [&](const std::string& top, const std::string& entry) {
    // The other platform's entry has a number for its url on purpose: it must be ignored, not
    // reported as mistyped. The top text stands directly before "installers", so it has to end
    // with a comma unless it is empty.
    return "{" + top + R"("installers": {"linux-aarch64": {"url": 1}, ")" + kKey + R"(": {)" + entry + "}}}";
  };
  // The signature is a text of several lines, and dump() quotes it and escapes the line breaks,
  // which raw JSON strings may not contain.
  const std::string good_entry = R"("url": ")" + url + R"(", "signature": )" + nlohmann::json(sig).dump();
  // The expected time is 12:00 at +03:00, the same instant as the row that writes 09:00 with "Z".
  const Release full{.version = "0.11.0", .published = 1'777'626'000, .notes = "Новое", .url = url, .signature = sig};
  // Published and notes stay empty, which is the expected result both for members left out and for
  // members set to null.
  const Release bare{.version = "0.11.0", .url = url, .signature = sig};

  const struct {
    const char* what;
    std::string manifest;
    std::optional<Release> want;  // nothing with error empty: no release
    std::string error;            // an error's beginning
  } cases[] = {
      {"good", doc(R"("version": "0.11.0", "published": "2026-05-01T12:00:00+03:00", "notes": "Новое", )", good_entry),
       full, ""},
      {"Z", doc(R"("version": "0.11.0", "published": "2026-05-01T09:00:00Z", "notes": "Новое", )", good_entry),
       full, ""},
      {"only the required members", doc(R"("version": "0.11.0", )", good_entry), bare, ""},
      {"nulls for the optional members", doc(R"("version": "0.11.0", "published": null, "notes": null, )", good_entry),
       bare, ""},
      {"unknown members", doc(R"("version": "0.11.0", "x": [1, {"y": 2}], "x": 3, )", good_entry + R"(, "size": 9)"),
       bare, ""},
      {"not newer", doc(R"("version": "0.10.0", )", good_entry), std::nullopt, ""},
      {"older, no entry", R"({"version": "0.9.9", "installers": {}})", std::nullopt, ""},
      {"no version", doc("", good_entry), std::nullopt, "the update manifest names no version"},
      {"no installers", R"({"version": "0.11.0"})", std::nullopt, "the update manifest has no installer for linux-x86_64"},
      {"no entry of ours", R"({"version": "0.11.0", "installers": {"linux-aarch64": {"url": "https://x/y", "signature": "s"}}})",
       std::nullopt, "the update manifest has no installer for linux-x86_64"},
      {"no url", doc(R"("version": "0.11.0", )", R"("signature": "s")"), std::nullopt,
       "the update manifest has no installer"},
      {"no signature", doc(R"("version": "0.11.0", )", R"("url": ")" + url + R"(")"), std::nullopt,
       "the update manifest has no installer"},
      {"version mistyped", doc(R"("version": 11, )", good_entry), std::nullopt, "the update manifest does not read"},
      {"notes mistyped", doc(R"("version": "0.11.0", "notes": {"title": "x"}, )", good_entry), std::nullopt,
       "the update manifest does not read"},
      {"installers mistyped", R"({"version": "0.11.0", "installers": []})", std::nullopt,
       "the update manifest does not read"},
      {"url mistyped", doc(R"("version": "0.11.0", )", R"("url": 5, "signature": "s")"), std::nullopt,
       "the update manifest does not read"},
      {"version twice", doc(R"("version": "0.11.0", "version": "0.12.0", )", good_entry), std::nullopt,
       "the update manifest does not read"},
      {"url twice", doc(R"("version": "0.11.0", )", good_entry + R"(, "url": ")" + url + R"(")"), std::nullopt,
       "the update manifest does not read"},
      {"not JSON", "version 0.11.0", std::nullopt, "the update manifest does not read"},
      {"http url", doc(R"("version": "0.11.0", )", R"("url": "http://updates.pelikord.example/f", "signature": )" +
                                                      nlohmann::json(sig).dump()),
       std::nullopt, "the update's address is not an https address"},
      {"url that does not parse", doc(R"("version": "0.11.0", )", R"("url": "https://", "signature": )" +
                                                                      nlohmann::json(sig).dump()),
       std::nullopt, "the update's address is not an https address"},
      {"unreadable signature", doc(R"("version": "0.11.0", )", R"("url": ")" + url + R"(", "signature": "RWQ=")"),
       std::nullopt, "the update's signature does not read"},
      {"publication time that does not read", doc(R"("version": "0.11.0", "published": "1 May 2026", )", good_entry),
       std::nullopt, "the update manifest's publication time does not read"},
  };
  for (const auto& c : cases) {
    const auto got = read_manifest(c.manifest, kRunning, kKey);
    // A row with an error text never looks at its expected release, so that field is just left
    // empty there.
    if (!c.error.empty()) {
      // Has to stop the test here, because the next line reads the error, which exists only when
      // the call failed.
      ASSERT_FALSE(got) << c.what;
      // Only the beginning is compared, since some messages end with the JSON reader's own detail
      // or with the key.
      EXPECT_TRUE(got.error().starts_with(c.error)) << c.what << ": " << got.error();
      continue;
    }
    // The message may read got.error(), as gtest evaluates it only when the assertion fails.
    ASSERT_TRUE(got) << c.what << ": " << got.error();
    // Compares all members of the release at once. For the rows that are not newer, both sides are
    // empty.
    EXPECT_EQ(*got, c.want) << c.what;
  }
}

}  // namespace
}  // namespace pk::updates
