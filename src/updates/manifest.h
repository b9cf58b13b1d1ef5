// The update manifest that the update server publishes, and the release it names:
//
//   {"version": "0.11.0", "published": "2026-05-01T12:00:00+03:00", "notes": "<text>",
//    "installers": {"linux-x86_64": {"url": "https://…", "signature": "<minisign file text>"}}}
//
// "published" (RFC 3339, "Z" or an offset) and "notes" are optional. Each installer is keyed by
// "linux-" and the architecture it was built for; entries for other platforms are ignored.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace pk::updates {

// A newer release, with what the updater needs to download and verify it.
struct Release {
  std::string version;
  std::optional<std::int64_t> published;  // Unix seconds (UTC)
  std::optional<std::string> notes;
  std::string url;        // https
  std::string signature;  // the text of its .minisig file

  bool operator==(const Release&) const = default;
};

// "linux-" and this build's architecture ("linux-x86_64", "linux-aarch64", …).
std::string installer_key();

// RFC 3339 date-time ("2026-05-01T12:00:00+03:00", "…Z", a fraction of a second allowed) → Unix
// seconds in UTC; nothing when it does not read.
std::optional<std::int64_t> parse_rfc3339(std::string_view text);

// The release the manifest offers when its version is newer than the running one, nothing when
// it is not newer; an error when the document does not read, or when a newer release has no
// installer under the key, an address that is not https or a signature that does not read.
std::expected<std::optional<Release>, std::string> read_manifest(std::string_view bytes,
                                                                 std::string_view running_version,
                                                                 std::string_view key);

}  // namespace pk::updates
