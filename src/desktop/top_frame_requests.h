// What the web view's own process does with the requests of the top frame, and what it tells the
// window. A navigation that no user started reaches the window's navigation filter before the web
// view knows its frame; the web view's process does know it when the request is about to be sent
// (the engine marks a top-frame navigation "Sec-Fetch-Dest: document", "Sec-Fetch-Mode:
// navigate", which no page can set), so a top-frame request that would leave the application is
// stopped there, before it is sent, and the window is told of it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pk::desktop {

// The folder beside the program that holds the module the web view's processes load.
inline constexpr std::string_view kWebProcessFolder = "web-extensions";

// The message the web view's process sends to the window for a request it stopped; its parameter
// is the request's URL (a string).
inline constexpr const char* kTopFrameStoppedMessage = "pelikord.top-frame-stopped";

// The message the window sends to the web view's process when the origins its top frame may load
// change (the back end moved to another port); its parameter is the new list (an array of strings).
inline constexpr const char* kInAppOriginsMessage = "pelikord.in-app-origins";

// What a stopped request is turned into: a URL of a scheme that nothing serves, so its load fails
// at once, no request is made and the page that was shown stays.
inline constexpr const char* kStoppedRequestUri = "pelikord-stopped:";

// The origin "scheme://host[:port]" of an http or https URL in the form the web view writes every
// URL it loads (scheme and host in lower case, no default port); nothing for any other URL.
std::optional<std::string> http_origin(std::string_view uri);

// Whether a request about to be sent is stopped: a navigation of the top frame (fetch_dest
// "document" and fetch_mode "navigate", the values of its Sec-Fetch-Dest and Sec-Fetch-Mode
// headers) to an http or https URL whose origin is none of in_app_origins. Every other request
// goes ahead: sub-frames, a page's own fetches and images, other schemes.
bool stops_top_frame_request(std::string_view uri, std::optional<std::string_view> fetch_dest,
                             std::optional<std::string_view> fetch_mode, const std::vector<std::string>& in_app_origins);

}  // namespace pk::desktop
