/*
 * Turns the bytes of an update manifest into the release to offer, if there is one. read_manifest
 * reads the document against a schema, compares the versions, and only then checks what a newer
 * release needs. parse_rfc3339 eats its text from the front with take_digits and take_char, which
 * leave the text as it was when they fail, so that the caller can try another form.
 */
#include "updates/manifest.h"

#include <chrono>

#include "core/strict_json.h"
#include "core/url.h"
#include "core/version.h"
#include "updates/minisign.h"

namespace pk::updates {

std::string installer_key() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#elif defined(__i386__)
  return "linux-i686";
#elif defined(__arm__)
  return "linux-armv7";
#elif defined(__riscv) && __riscv_xlen == 64
  return "linux-riscv64";
#else
  return std::string("linux-") + PK_BUILD_PROCESSOR;
#endif
}

namespace {

// n ASCII digits at the front of text, consumed.
std::optional<int> take_digits(std::string_view& text, std::size_t n) {
  if (text.size() < n) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  // Reached only when all n characters were digits.
  text.remove_prefix(n);
  return value;
}

bool take_char(std::string_view& text, std::string_view allowed) {
  if (text.empty() || allowed.find(text.front()) == std::string_view::npos) return false;
  text.remove_prefix(1);
  return true;
}

}  // namespace

std::optional<std::int64_t> parse_rfc3339(std::string_view text) {
  using namespace std::chrono;
  const auto year = take_digits(text, 4);
  if (!year || !take_char(text, "-")) return std::nullopt;
  const auto month = take_digits(text, 2);
  if (!month || !take_char(text, "-")) return std::nullopt;
  const auto day = take_digits(text, 2);
  if (!day || !take_char(text, "Tt")) return std::nullopt;
  const auto hour = take_digits(text, 2);
  if (!hour || !take_char(text, ":")) return std::nullopt;
  const auto minute = take_digits(text, 2);
  if (!minute || !take_char(text, ":")) return std::nullopt;
  const auto second = take_digits(text, 2);
  if (!second) return std::nullopt;
  if (take_char(text, ".")) {
    if (!take_digits(text, 1)) return std::nullopt;
    // Eats the remaining digits one at a time. The fraction is dropped, not rounded.
    while (take_digits(text, 1)) {
    }
  }
  int offset_minutes = 0;
  if (!take_char(text, "Zz")) {
    if (text.empty()) return std::nullopt;
    // The sign is read before take_char consumes it. Any character other than "+" or "-" is
    // refused on the next line.
    const int sign = text.front() == '-' ? -1 : 1;
    if (!take_char(text, "+-")) return std::nullopt;
    const auto oh = take_digits(text, 2);
    if (!oh || !take_char(text, ":")) return std::nullopt;
    const auto om = take_digits(text, 2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    // "-05:30" gives -(5 * 60 + 30) = -330 minutes.
    offset_minutes = sign * (*oh * 60 + *om);
  }
  // A leap second (60) is allowed and counts as the next second, as in Unix time.
  if (!text.empty() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  const year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                            std::chrono::day(static_cast<unsigned>(*day))};
  // Refuses dates that the calendar lacks, such as month 13 or 29 February 2023.
  if (!date.ok()) return std::nullopt;
  const std::int64_t days = sys_days(date).time_since_epoch().count();
  // The offset is subtracted to reach UTC: 12:00 at +03:00 becomes 09:00, and 03:30 at -05:30
  // becomes 09:00 as well.
  return days * 86'400 + *hour * 3'600 + *minute * 60 + *second - offset_minutes * 60;
}

std::expected<std::optional<Release>, std::string> read_manifest(std::string_view bytes,
                                                                 std::string_view running_version,
                                                                 std::string_view key) {
  std::optional<std::string> version, published, notes, url, signature;
  bool has_installers = false, has_entry = false;
  json::Schema entry;
  entry.member("url", url).member("signature", signature);
  json::Schema installers;
  // Only the entry under the given key is described, so entries for other platforms are not
  // checked, even when mistyped.
  installers.object(std::string(key), has_entry, std::move(entry));
  json::Schema manifest;
  manifest.member("version", version)
      .member("published", published)
      .member("notes", notes)
      .object("installers", has_installers, std::move(installers));
  if (auto read = json::read_object(bytes, manifest); !read)
    return std::unexpected("the update manifest does not read: " + read.error());
  if (!version) return std::unexpected("the update manifest names no version");
  // Comes before the checks below, so a manifest that is not newer needs no installer entry,
  // address or signature.
  if (!is_newer_version(running_version, *version)) return std::optional<Release>();

  Release release{.version = *version, .notes = notes};
  if (published) {
    release.published = parse_rfc3339(*published);
    if (!release.published) return std::unexpected("the update manifest's publication time does not read");
  }
  if (!has_entry || !url || !signature)
    return std::unexpected("the update manifest has no installer for " + std::string(key));
  const auto parsed = parse_url(*url);
  if (!parsed || parsed->scheme != "https" || !parsed->host || parsed->host->empty())
    return std::unexpected("the update's address is not an https address");
  // Only the form of the signature is tested here, as the installer's bytes are not at hand.
  if (!parse_signature(*signature)) return std::unexpected("the update's signature does not read");
  // Keeps the address as the parser writes it, so the one that passed the checks is the one
  // stored.
  release.url = parsed->href();
  release.signature = *signature;
  return release;
}

}  // namespace pk::updates
