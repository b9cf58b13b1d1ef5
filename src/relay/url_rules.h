// Which URLs the relay may reach, which methods /fetch passes on, and the redirect rule of
// /download. Pure functions over texts: the same input always gives the same answer.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/url.h"
#include "relay/hosts.h"

namespace pk::relay {

// The upstream methods that X-Relay-Method may name, compared exactly (upper case).
inline constexpr std::array<std::string_view, 5> relay_methods = {"GET", "POST", "PUT", "PATCH", "DELETE"};
bool is_relay_method(std::string_view method);

// The URL parsed by the WHATWG rules when it is an absolute https URL without a port other than
// 443, without a user name, whose domain host equals one of the list's entries byte for byte;
// else nothing. The returned URL is the one sent upstream.
std::optional<Url> is_allowed_relay_url(std::string_view text, const HostList& hosts);

// is_allowed_relay_url with download_allow_list, as yes or no.
bool is_allowed_download_url(std::string_view text);

// The upstream time-out of /fetch from X-Relay-Timeout, in seconds: 30 when missing or not a
// whole decimal number (digits with at most one leading '+', up to 2^64 - 1); then 0 becomes 1
// and anything above 120 becomes 120.
std::uint64_t relay_timeout_seconds(const std::optional<std::string>& header);

enum class RedirectAction { kFollow, kStop };

// relay_redirect_policy: for a redirect answer with the target URL, the URLs visited so far (the
// request's first, the one that answered with this redirect last): stop when more than four
// were visited or the target is not an allowed download URL; else follow.
RedirectAction relay_redirect_policy(std::string_view target, const std::vector<std::string>& visited);

}  // namespace pk::relay
