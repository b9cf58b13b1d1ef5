// The main window's navigation filter: pages stay on the start page and the back end's origin;
// links that leave the application go to the desktop's handler; the start page's "retry" is
// caught here and handed to the back-end start.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/main_window.h"

namespace pk::shell {

// Called when the start page asks for /retry (on the main thread); the back-end start takes it.
using RetryRequest = std::function<void()>;

enum class NavigationVerdict {
  allow,
  block,
  retry,           // block, and record a retry request
  open_outside,    // block, and hand the URL to the desktop's handler
  ask_with_frame,  // let it go ahead and decide once the web view knows the frame
};

// The rule for a top-frame navigation, first match wins:
//  1. a start-page origin with the path exactly "/retry": retry;
//  2. a start-page origin: allow (the asset scheme with host "localhost" and any port, or http or
//     https with the host "<asset scheme>.localhost" and no port);
//  3. http on the host 127.0.0.1 with the back end's port: allow;
//  4. exactly "about:blank": allow;
//  5. http, https, mailto or message: open_outside;
//  6. anything else, and text that is no URL: block.
// A new window is never made and follows the same rule. A sub-frame loads as the page's own
// content security policy lets it (a retry from a sub-frame is blocked and not recorded). For a
// navigation of unknown frame, an http or https URL that rule 5 would hand out is asked again with
// the frame (nothing is opened yet); everything else gets the top-frame rule.
NavigationVerdict navigation_verdict(std::uint16_t backend_port, std::string_view url, desktop::NavigationFrame frame);

// The http and https origins where the top-frame rule allows a page (the back end's, the start
// page's in its http and https forms), written as the web view writes origins: the web view's
// process stops a top-frame request to any other http or https origin before it is sent.
std::vector<std::string> in_app_http_origins(std::uint16_t backend_port);

// The filter installed on the main window: the verdict carried out (on_retry called when it is set,
// the parsed URL handed to open_outside, whose result is ignored). A page of the back end's origin
// is blocked while a process that is not the program's listens on its port.
desktop::NavigationDecision filter_navigation(std::uint16_t backend_port, const std::string& url,
                                              desktop::NavigationFrame frame, const RetryRequest& on_retry = {});

// The filter for a top-frame navigation: true when the web view may load the URL (for tests).
bool allow_navigation(std::uint16_t backend_port, const std::string& url, const RetryRequest& on_retry = {});

// The back end's port as it is now (it moves when another program takes it).
using BackendPortSource = std::function<std::uint16_t()>;

// filter_navigation bound to the back end's port, asked at each navigation, and the retry request.
desktop::NavigationFilter main_window_navigation_filter(BackendPortSource backend_port, RetryRequest on_retry);

}  // namespace pk::shell
