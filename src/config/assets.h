// The embedded start page: the files of the source folder ui, compressed with Brotli when the
// program is built and kept in a constant table under their paths ("/index.html"). Nothing is
// read from disk; the web view's scheme decodes the set once, before the first page asks.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pk::config {

// The origin the web view serves the set from: a URL scheme of the program's own with the host
// "localhost" ("pelikord-app://localhost/index.html").
inline constexpr std::string_view kAssetScheme = "pelikord-app";
inline constexpr std::string_view kAssetHost = "localhost";
// The first page of the main window.
inline constexpr std::string_view kStartPageUrl = "pelikord-app://localhost/index.html";

// One file of the set.
struct EmbeddedAsset {
  std::string_view path;                  // with a leading slash
  std::string_view content_type;          // the value of the Content-Type header it is served with
  std::span<const unsigned char> brotli;  // the compressed bytes
  bool html = false;                      // an HTML page: served with the content security policy
};

// The whole set, in a fixed order.
std::span<const EmbeddedAsset> embedded_assets();

// The file stored under the path (exact, case-sensitive), or nullptr.
const EmbeddedAsset* find_asset(std::string_view path);

// The decompressed bytes of a file, or the decoder's error text.
std::expected<std::string, std::string> decode_asset(const EmbeddedAsset& asset);

// The hash sources of a page: its own inline-script hashes (none for /index.html), then the list
// that applies to every HTML page of the set (the SHA-256 of the decoded /splash.js, computed by
// the build, as 'sha256-' and 44 Base64 characters in single quotes). Empty for a path that is not
// an HTML page of the set.
std::vector<std::string> csp_hash_sources(std::string_view page_path);

// The policy with the sources appended to its script-src directive (a policy without one is
// returned as it is).
std::string policy_with_script_sources(std::string_view policy, const std::vector<std::string>& sources);

// The Content-Security-Policy header of a page of the set: the built-in policy with the page's
// hash sources.
std::string content_security_policy_for(std::string_view page_path);

}  // namespace pk::config
