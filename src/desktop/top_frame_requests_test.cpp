#include "desktop/top_frame_requests.h"

#include <gtest/gtest.h>

namespace pk::desktop {
namespace {

TEST(TopFrameRequests, OnlyTheTopFramesNavigationsToOtherHttpOriginsStop) {
  const std::vector<std::string> in_app = {"http://127.0.0.1:4123", "https://pelikord-app.localhost"};
  struct Case {
    const char* uri;
    std::optional<std::string_view> dest, mode;
    bool stops;
  };
  const Case cases[] = {
      {"http://127.0.0.1:5000/once?token=1", "document", "navigate", true},
      {"https://example.com/", "document", "navigate", true},
      {"http://127.0.0.1/", "document", "navigate", true},
      {"http://127.0.0.1:41234/", "document", "navigate", true},
      {"http://localhost:4123/", "document", "navigate", true},
      {"https://127.0.0.1:4123/", "document", "navigate", true},
      {"http://pelikord-app.localhost/", "document", "navigate", true},
      {"http://[::1]:4123/", "document", "navigate", true},
      // The in-app origins, whatever follows the host and with a user name before it.
      {"http://127.0.0.1:4123/app/today?x=1#y", "document", "navigate", false},
      {"http://127.0.0.1:4123?x", "document", "navigate", false},
      {"http://user:secret@127.0.0.1:4123/", "document", "navigate", false},
      {"https://pelikord-app.localhost/index.html", "document", "navigate", false},
      // Other schemes are decided before the request.
      {"pelikord-app://localhost/index.html", "document", "navigate", false},
      {"about:blank", "document", "navigate", false},
      {"httpx://example.com/", "document", "navigate", false},
      // Sub-frames, a page's own requests, and a request the engine did not mark.
      {"https://example.com/embed", "iframe", "navigate", false},
      {"https://example.com/embed", "frame", "navigate", false},
      {"https://example.com/data.json", "empty", "cors", false},
      {"https://example.com/logo.png", "image", "no-cors", false},
      {"https://example.com/", "document", "cors", false},
      {"https://example.com/", std::nullopt, std::nullopt, false},
  };
  for (const Case& c : cases) EXPECT_EQ(stops_top_frame_request(c.uri, c.dest, c.mode, in_app), c.stops) << c.uri;
  EXPECT_TRUE(stops_top_frame_request("http://127.0.0.1:4123/", "document", "navigate", {}));
}

}  // namespace
}  // namespace pk::desktop
