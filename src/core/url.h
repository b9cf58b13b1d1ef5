// URL parsing after the WHATWG URL Standard, the subset this shell needs: the special schemes
// (http, https, ws, wss, ftp, file) and any other scheme such as pelikord:, mailto: or about:.
// Deep links, the navigation filter, the relay and the link command all use this one parser.
//
// Differences from a full implementation: hosts are never run through IDNA; a special URL whose
// host holds a character outside ASCII (raw or percent-encoded) does not parse. Validation errors
// that the standard only reports (and does not fail on) are not collected.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/utf8.h"

namespace pk {

enum class HostKind { kDomain, kIpv4, kIpv6, kOpaque, kEmpty };

struct Url {
  std::string scheme;  // lower case, without the ':'
  std::string username;
  std::string password;
  // The serialized host: a domain in lower case, an IPv4 address in dotted decimal, an IPv6
  // address in brackets, or an opaque host as written (percent-encoded); nothing without one.
  std::optional<std::string> host;
  HostKind host_kind = HostKind::kEmpty;
  std::optional<std::uint16_t> port;  // nothing when absent or equal to the scheme's default
  bool opaque_path = false;           // "mailto:x", "about:blank": the path is one text
  std::vector<std::string> path;      // path segments (percent-encoded); one item for an opaque path
  std::optional<std::string> query;     // without the '?'
  std::optional<std::string> fragment;  // without the '#'

  bool is_special() const;
  // "/a/b" for a list path, the text itself for an opaque path.
  std::string pathname() const;
  // The whole URL serialized.
  std::string href() const;
  // The ASCII serialization of the origin: "scheme://host[:port]" for http, https, ws, wss and
  // ftp; "null" for every other scheme.
  std::string origin() const;
};

// The default port of a special scheme, or nothing.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// Parses input, as an absolute URL or (with a base) as a reference relative to base.
// Leading and trailing C0 controls and blanks are stripped, tabs and line breaks removed, as the
// standard does. Nothing when the input does not parse.
std::optional<Url> parse_url(std::string_view input, const Url* base = nullptr);

// application/x-www-form-urlencoded: the serializer of one value (letters, digits and "*-._"
// stay, a blank becomes '+', every other byte %XX in upper case) and the parser of a query
// (pairs split at '&', empty pieces skipped, '+' is a blank, percent escapes decoded, invalid
// UTF-8 replaced by U+FFFD).
std::string form_urlencode(std::string_view value);
std::vector<std::pair<std::string, std::string>> form_urldecode(std::string_view query);

// Percent-decodes bytes ("%zz" and a lone '%' stay as they are).
std::string percent_decode(std::string_view text);

}  // namespace pk
