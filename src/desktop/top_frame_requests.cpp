#include "desktop/top_frame_requests.h"

#include <algorithm>

namespace pk::desktop {

std::optional<std::string> http_origin(std::string_view uri) {
  std::string_view scheme;
  for (std::string_view s : {"http", "https"})
    if (uri.starts_with(s) && uri.substr(s.size()).starts_with("://")) scheme = s;
  if (scheme.empty()) return std::nullopt;
  std::string_view authority = uri.substr(scheme.size() + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // The user name and password are no part of the origin.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty()) return std::nullopt;
  return std::string(scheme) + "://" + std::string(authority);
}

bool stops_top_frame_request(std::string_view uri, std::optional<std::string_view> fetch_dest,
                             std::optional<std::string_view> fetch_mode, const std::vector<std::string>& in_app_origins) {
  if (fetch_dest != "document" || fetch_mode != "navigate") return false;
  const std::optional<std::string> origin = http_origin(uri);
  return origin && std::find(in_app_origins.begin(), in_app_origins.end(), *origin) == in_app_origins.end();
}

}  // namespace pk::desktop
