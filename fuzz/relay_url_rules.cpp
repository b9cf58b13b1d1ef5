// The relay's URL rules: a URL they let through is an https URL on a listed host without a port
// or a user name, and the URL sent upstream passes the same rules again.
#include <algorithm>
#include <cstdint>

#include "check.h"
#include "relay/url_rules.h"

using namespace pk;

namespace {

void check_allowed(const Url& url, const relay::HostList& hosts) {
  FUZZ_CHECK(url.scheme == "https");
  FUZZ_CHECK(url.host && url.host_kind == HostKind::kDomain);
  FUZZ_CHECK(std::find(hosts.begin(), hosts.end(), *url.host) != hosts.end());
  FUZZ_CHECK(!url.port && url.username.empty());
  const auto again = relay::is_allowed_relay_url(url.href(), hosts);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->href() == url.href());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::bytes_of(data, size);
  if (const auto url = relay::is_allowed_relay_url(text, relay::fetch_allow_list))
    check_allowed(*url, relay::fetch_allow_list);
  if (const auto url = relay::is_allowed_relay_url(text, relay::download_allow_list))
    check_allowed(*url, relay::download_allow_list);

  const bool download = relay::is_allowed_download_url(text);
  FUZZ_CHECK(relay::relay_redirect_policy(text, {"a"}) ==
             (download ? relay::RedirectAction::kFollow : relay::RedirectAction::kStop));
  FUZZ_CHECK(relay::relay_redirect_policy(text, {"a", "b", "c", "d", "e"}) == relay::RedirectAction::kStop);

  const std::uint64_t seconds = relay::relay_timeout_seconds(std::string(text));
  FUZZ_CHECK(seconds >= 1 && seconds <= 120);
  if (relay::is_relay_method(text)) FUZZ_CHECK(text.size() >= 3 && text.size() <= 6);
  return 0;
}
