/*
 * Decides what the relay may reach by parsing a URL first and testing its parts afterwards, so the
 * host compared is the parser's normal form and not the caller's spelling. Redirect targets pass
 * the same check as a first download URL.
 */
#include "relay/url_rules.h"

#include <algorithm>
#include <charconv>

namespace pk::relay {

bool is_relay_method(std::string_view method) {
  return std::find(relay_methods.begin(), relay_methods.end(), method) != relay_methods.end();
}

std::optional<Url> is_allowed_relay_url(std::string_view text, const HostList& hosts) {
  std::optional<Url> url = parse_url(text);
  if (!url || !url->host) return std::nullopt;
  if (url->scheme != "https") return std::nullopt;
  // The parser drops 443 as the default port of https, so ":443" passes and ":8443" is refused.
  if (url->port) return std::nullopt;
  if (!url->username.empty()) return std::nullopt;
  // A domain host only: an IP literal never equals a listed name, and the kind makes that plain.
  if (url->host_kind != HostKind::kDomain) return std::nullopt;
  if (std::find(hosts.begin(), hosts.end(), *url->host) == hosts.end()) return std::nullopt;
  return url;
}

bool is_allowed_download_url(std::string_view text) {
  return is_allowed_relay_url(text, download_allow_list).has_value();
}

std::uint64_t relay_timeout_seconds(const std::optional<std::string>& header) {
  constexpr std::uint64_t kDefault = 30, kMin = 1, kMax = 120;
  if (!header) return kDefault;
  std::string_view digits = *header;
  // from_chars takes no plus sign, so one is removed here; "++5" still holds one and fails the
  // digit test.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return kDefault;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // 2^64 overflows and gives the default 30, while 2^64 - 1 still fits and is clamped to 120.
  if (ec != std::errc() || end != digits.data() + digits.size()) return kDefault;
  return std::clamp(value, kMin, kMax);
}

RedirectAction relay_redirect_policy(std::string_view target, const std::vector<std::string>& visited) {
  // The first request counts as visited, so four redirects are followed and the fifth stops.
  if (visited.size() > 4) return RedirectAction::kStop;
  if (!is_allowed_download_url(target)) return RedirectAction::kStop;
  return RedirectAction::kFollow;
}

}  // namespace pk::relay
