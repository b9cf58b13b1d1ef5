/*
 * Sorts each URL the main window is about to visit into load, drop, retry, hand to the desktop or
 * ask again, and then carries that out. The verdict depends only on the port, the text and the
 * frame and has no side effects; filter_navigation adds the effects: the port probe, the retry
 * call and the opening outside. Nothing is remembered between calls, so the installed filter can
 * follow a back end that changes port.
 */
#include "shell/navigation.h"

#include <optional>

#include "config/assets.h"
#include "config/permissions.h"
#include "core/url.h"
#include "platform/open_outside.h"
#include "platform/port_probe.h"

namespace pk::shell {

using desktop::NavigationDecision;
using desktop::NavigationFrame;

namespace {

bool is_http(const Url& u) { return u.scheme == "http" || u.scheme == "https"; }

bool on_start_page_origin(const Url& u) {
  if (!u.host) return false;
  if (u.scheme == config::kAssetScheme) return *u.host == config::kAssetHost;
  return is_http(u) && !u.port && *u.host == std::string(config::kAssetScheme) + ".localhost";
}

bool on_backend_origin(const Url& u, std::uint16_t backend_port) {
  return u.scheme == "http" && u.host == "127.0.0.1" && u.port.value_or(80) == backend_port;
}

NavigationVerdict top_frame_rule(std::uint16_t backend_port, std::string_view text, const std::optional<Url>& u) {
  // The path must match exactly and the query doesn't count: "/retry?again=1" is a retry,
  // "/retry/" and "/Retry" are ordinary pages.
  if (u && on_start_page_origin(*u)) return u->pathname() == "/retry" ? NavigationVerdict::retry : NavigationVerdict::allow;
  if (u && on_backend_origin(*u, backend_port)) return NavigationVerdict::allow;
  if (text == "about:blank") return NavigationVerdict::allow;
  if (u && (is_http(*u) || u->scheme == "mailto" || u->scheme == "message")) return NavigationVerdict::open_outside;
  return NavigationVerdict::block;
}

}  // namespace

NavigationVerdict navigation_verdict(std::uint16_t backend_port, std::string_view url, NavigationFrame frame) {
  const std::optional<Url> parsed = parse_url(url);
  const NavigationVerdict top = top_frame_rule(backend_port, url, parsed);
  switch (frame) {
    case NavigationFrame::top:
    case NavigationFrame::new_window:
      return top;
    case NavigationFrame::sub:
      // Even a URL the top frame would block or send outside is allowed here; only a retry is
      // refused.
      return top == NavigationVerdict::retry ? NavigationVerdict::block : NavigationVerdict::allow;
    case NavigationFrame::unknown:
      // Reading parsed is valid because open_outside is returned only for text that parsed. A
      // mailto or message URL isn't held back for the frame and keeps its verdict.
      if (top == NavigationVerdict::open_outside && is_http(*parsed))
        return NavigationVerdict::ask_with_frame;
      return top;
  }
  return NavigationVerdict::block;
}

std::vector<std::string> in_app_http_origins(std::uint16_t backend_port) {
  const std::string start_page_host = std::string(config::kAssetScheme) + ".localhost";
  return {config::backend_origin(backend_port), "http://" + start_page_host, "https://" + start_page_host};
}

NavigationDecision filter_navigation(std::uint16_t backend_port, const std::string& url, NavigationFrame frame,
                                     const RetryRequest& on_retry) {
  switch (navigation_verdict(backend_port, url, frame)) {
    case NavigationVerdict::allow: {
      // The back end's pages are loaded only from a listener of the program's own.
      const std::optional<Url> parsed = parse_url(url);
      // The probe runs only for the back end's own origin, and for sub-frames too, since their
      // verdict is also allow.
      if (parsed && on_backend_origin(*parsed, backend_port) && platform::loopback_port_held_outside_job(backend_port))
        return NavigationDecision::block;
      return NavigationDecision::allow;
    }
    case NavigationVerdict::ask_with_frame:
      return NavigationDecision::ask_with_frame;
    case NavigationVerdict::retry:
      // The callback may be empty, as it is by default; the navigation is blocked either way.
      if (on_retry) on_retry();
      return NavigationDecision::block;
    case NavigationVerdict::open_outside:
      // The serialization the verdict was made on goes out, not the text as it came.
      if (const std::optional<Url> parsed = parse_url(url)) (void)platform::open_outside(parsed->href());
      return NavigationDecision::block;
    case NavigationVerdict::block:
      return NavigationDecision::block;
  }
  return NavigationDecision::block;
}

bool allow_navigation(std::uint16_t backend_port, const std::string& url, const RetryRequest& on_retry) {
  return filter_navigation(backend_port, url, NavigationFrame::top, on_retry) == NavigationDecision::allow;
}

desktop::NavigationFilter main_window_navigation_filter(BackendPortSource backend_port, RetryRequest on_retry) {
  return [backend_port = std::move(backend_port), on_retry = std::move(on_retry)](const std::string& url,
                                                                                   NavigationFrame frame) {
    return filter_navigation(backend_port(), url, frame, on_retry);
  };
}

}  // namespace pk::shell
