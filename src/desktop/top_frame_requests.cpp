/*
 * Decides a request's fate from its origin, looked up in two lists, and from whether it loads the
 * page itself. A URI that yields no http or https origin is sent whatever the lists hold.
 */
#include "desktop/top_frame_requests.h"

#include <algorithm>

namespace pk::desktop {

namespace {

bool listed(const std::vector<std::string>& origins, const std::string& origin) {
  return std::find(origins.begin(), origins.end(), origin) != origins.end();
}

// A URL without its fragment, which no request carries.
std::string_view without_fragment(std::string_view url) { return url.substr(0, url.find('#')); }

bool same_resource(std::string_view a, std::optional<std::string_view> b) {
  return b && without_fragment(a) == without_fragment(*b);
}

}  // namespace

std::optional<std::string> http_origin(std::string_view uri) {
  std::string_view scheme;
  for (std::string_view s : {"http", "https"})
    if (uri.starts_with(s) && uri.substr(s.size()).starts_with("://")) scheme = s;
  if (scheme.empty()) return std::nullopt;
  std::string_view authority = uri.substr(scheme.size() + 3);
  // Cut before the search for '@', so that one in a path or query is not taken for the end of a
  // user name.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // The user name and password are no part of the origin.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty()) return std::nullopt;
  return std::string(scheme) + "://" + std::string(authority);
}

RequestFate request_fate(std::string_view uri, std::optional<std::string_view> page_uri,
                         std::optional<std::string_view> redirected_from, const PageOrigins& origins) {
  const std::optional<std::string> origin = http_origin(uri);
  if (!origin) return RequestFate::send;
  // After a redirect the page may still have the earlier address, so that one counts too. Without
  // a page URI nothing is top frame.
  const bool top_frame =
      page_uri && (same_resource(uri, page_uri) || (redirected_from && same_resource(*redirected_from, page_uri)));
  // Checked first, so an origin in both lists is refused.
  if (listed(origins.closed, *origin)) return top_frame ? RequestFate::refuse_top : RequestFate::refuse;
  // Only the top frame is held to in_app; other requests to unlisted origins are sent.
  if (top_frame && !listed(origins.in_app, *origin)) return RequestFate::stop_top;
  return RequestFate::send;
}

}  // namespace pk::desktop
