// What the web view's own process does with the requests of a page, and what it tells the window.
// A navigation that no user started reaches the window's navigation filter before the web view
// knows its frame; the web view's process sees every request just before it is sent, so it stops
// there a top-frame request that would leave the application and tells the window of it. It tells
// the top frame's own request from the others by the page's address, which the engine sets to the
// URL the top frame is going to before that request is made (and to the URL a redirect leaves);
// no header of the request is needed, and none that only some URLs carry is relied on. It also
// refuses every request, of any frame and any kind, to an origin the window has closed: the back
// end's while its server is away or its port is not yet known to be the program's own, and the
// ones it had before it moved.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pk::desktop {

// The folder beside the program that holds the module the web view's processes load.
inline constexpr std::string_view kWebProcessFolder = "web-extensions";

// The message the web view's process sends to the window for a top-frame request it stopped
// because it leaves the in-app origins; its parameter is the request's URL (a string).
inline constexpr const char* kTopFrameStoppedMessage = "pelikord.top-frame-stopped";

// The message the web view's process sends to the window for a top-frame request it refused
// because its origin is closed; its parameter is the request's URL (a string).
inline constexpr const char* kTopFrameRefusedMessage = "pelikord.top-frame-refused";

// The message the window sends to the web view's process when the origins change (the back end
// moved to another port, its server went away or answers again); its parameter is the new pair
// of lists as PageOrigins::in_app and ::closed (two arrays of strings).
inline constexpr const char* kPageOriginsMessage = "pelikord.page-origins";

// What a stopped or refused request is turned into: a URL of a scheme that nothing serves, so its
// load fails at once, no request is made and the page that was shown stays.
inline constexpr const char* kStoppedRequestUri = "pelikord-stopped:";

// The http and https origins as the web view's process applies them ("http://127.0.0.1:4123":
// scheme and host in lower case, no default port).
struct PageOrigins {
  std::vector<std::string> in_app;  // the origins the top frame may load
  std::vector<std::string> closed;  // no request of any page goes to these
  bool operator==(const PageOrigins&) const = default;
};

// The origin "scheme://host[:port]" of an http or https URL in the form the web view writes every
// URL it loads (scheme and host in lower case, no default port); nothing for any other URL.
std::optional<std::string> http_origin(std::string_view uri);

// What the web view's process does with a request about to be sent.
enum class RequestFate {
  send,
  refuse,      // its origin is closed; not the top frame's own request
  refuse_top,  // its origin is closed, and it is the top frame's own request: the window is told
  stop_top,    // the top frame's own request to an http or https origin that is not in-app
};

// The fate of a request for `uri`: `page_uri` is the page's address when the request is made (the
// web view's process sets it to where the top frame goes before that request), `redirected_from`
// the URL whose answer redirected to this one, when there is one. The request is the top frame's
// own when its URL is the page's address, or when it follows a redirect of the page's address.
RequestFate request_fate(std::string_view uri, std::optional<std::string_view> page_uri,
                         std::optional<std::string_view> redirected_from, const PageOrigins& origins);

}  // namespace pk::desktop
