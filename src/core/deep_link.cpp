#include "core/deep_link.h"

#include "core/data_layout.h"
#include "core/url.h"
#include "core/utf8.h"
#include "platform/files.h"

namespace pk {

namespace {

constexpr std::size_t kMaxThreadIdDigits = 18;
constexpr std::size_t kMaxSearchCharacters = 200;

bool all_ascii_digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

std::optional<std::string> deep_link_route(std::string_view text) {
  const auto url = parse_url(text);
  if (!url || url->scheme != "pelikord" || !url->host) return std::nullopt;
  const std::string path = url->pathname();
  const auto first = path.find_first_not_of('/');
  const std::string p = first == std::string::npos ? std::string() : path.substr(first);
  const std::string& host = *url->host;
  if (host == "open") {
    if (p == "today") return "/";
    if (p == "waiting") return "/?view=awaiting_me";
    if (p == "deadlines") return "/?view=facts";
    return std::nullopt;
  }
  if (host == "thread") {
    if (p.empty() || p.size() > kMaxThreadIdDigits || !all_ascii_digits(p)) return std::nullopt;
    return "/thread/" + p;
  }
  if (host == "search") {
    if (!p.empty()) return std::nullopt;
    const auto q = search_query_param(url->query.value_or(""));
    return search_route(q ? q->second : "");
  }
  return std::nullopt;
}

std::optional<std::string> first_deep_link_route(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (auto route = deep_link_route(a)) return route;
  return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> search_query_param(std::string_view query) {
  for (auto& pair : form_urldecode(query))
    if (pair.first == "q") return std::move(pair);
  return std::nullopt;
}

std::string search_route(std::string_view text) {
  // The text comes from a decoded query and is valid UTF-8; anything else is made so first.
  const std::string valid = utf8_lossy(text);
  const std::string_view trimmed = trim_white_space(valid);
  std::string kept;
  std::size_t characters = 0;
  for (std::size_t i = 0; i < trimmed.size() && characters < kMaxSearchCharacters;) {
    char32_t cp;
    const std::size_t n = decode_utf8_at(trimmed, i, &cp);
    if (!is_control_character(cp)) {
      kept.append(trimmed.substr(i, n));
      ++characters;
    }
    i += n;
  }
  return "/?find=" + form_urlencode(kept);
}

std::string sanitize_route(std::string_view text) {
  if (text.empty() || text[0] != '/') return "/";
  if (text.size() >= 2 && text[1] == '/') return "/";
  if (text.find('\\') != std::string_view::npos) return "/";
  // The URL parser drops tab, LF and CR and reads other controls its own way: "/\t/host" would
  // become "//host", another origin. A route with any control character is no route.
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp;
    const std::size_t n = decode_utf8_at(text, i, &cp);
    if (n == 0) {
      ++i;  // ill-formed bytes are percent-encoded by the parser, never dropped
      continue;
    }
    if (is_control_character(cp)) return "/";
    i += n;
  }
  return std::string(text);
}

std::optional<std::string> backend_route_url(std::uint16_t port, std::string_view route) {
  const std::optional<Url> base = parse_url("http://127.0.0.1:" + std::to_string(port) + "/");
  if (!base) return std::nullopt;
  const std::optional<Url> target = parse_url(sanitize_route(route), &*base);
  if (!target || target->origin() != base->origin()) return std::nullopt;
  return target->href();
}

std::optional<std::string> initial_route(std::optional<std::string> pending,
                                         const DataLayout& layout) {
  if (pending) return pending;
  const auto file = layout.open_after_restart();
  std::optional<std::string> bytes;
  std::error_code ec;
  if (std::filesystem::is_regular_file(file, ec)) {
    // A route is short; a larger file is not one.
    if (auto content = platform::read_data_file(file, 64 * 1024)) bytes = std::move(*content);
  }
  // The route is used once: the file goes whatever it held (a failed removal is ignored; a folder
  // that happens to sit there is never removed).
  (void)platform::remove_file(file);
  if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
  return sanitize_route(trim_white_space(*bytes));
}

void PendingDeepLink::store(std::string route) {
  std::lock_guard<std::mutex> lock(mutex_);
  route_ = std::move(route);
}

std::optional<std::string> PendingDeepLink::take() {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::exchange(route_, std::nullopt);
}

bool PendingDeepLink::has_route() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return route_.has_value();
}

PendingDeepLink& pending_deep_link() {
  static PendingDeepLink link;
  return link;
}

}  // namespace pk
