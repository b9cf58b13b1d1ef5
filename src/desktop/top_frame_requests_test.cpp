#include "desktop/top_frame_requests.h"

#include <gtest/gtest.h>

namespace pk::desktop {
namespace {

// The top frame's own request is the one for the page's address (or the redirect of it): it stops
// when it leaves the in-app origins, whatever the scheme's trust, and every request to a closed
// origin is refused.
TEST(TopFrameRequests, TheTopFramesOwnRequestStopsWhenItLeavesAndClosedOriginsGetNoRequest) {
  const PageOrigins origins{{"http://127.0.0.1:4123", "https://pelikord-app.localhost"}, {"http://127.0.0.1:4000"}};
  struct Case {
    const char* uri;
    std::optional<std::string_view> page, redirected_from;
    RequestFate fate;
  };
  const Case cases[] = {
      // The top frame going elsewhere: plain http to a name, https, loopback on other ports or names.
      {"http://x.example/", "http://x.example/", std::nullopt, RequestFate::stop_top},
      {"http://x.example/form", "http://x.example/form#part", std::nullopt, RequestFate::stop_top},
      {"https://example.com/", "https://example.com/", std::nullopt, RequestFate::stop_top},
      {"http://127.0.0.1:5000/once?token=1", "http://127.0.0.1:5000/once?token=1", std::nullopt, RequestFate::stop_top},
      {"http://localhost:4123/", "http://localhost:4123/", std::nullopt, RequestFate::stop_top},
      {"https://127.0.0.1:4123/", "https://127.0.0.1:4123/", std::nullopt, RequestFate::stop_top},
      {"http://[::1]:4123/", "http://[::1]:4123/", std::nullopt, RequestFate::stop_top},
      // A redirect of the page's address leaves: the new request is the top frame's too.
      {"http://x.example/after", "http://127.0.0.1:4123/hop", "http://127.0.0.1:4123/hop", RequestFate::stop_top},
      // In-app pages, whatever follows the host and with a user name before it.
      {"http://127.0.0.1:4123/app/today?x=1", "http://127.0.0.1:4123/app/today?x=1", std::nullopt, RequestFate::send},
      {"http://user:secret@127.0.0.1:4123/", "http://user:secret@127.0.0.1:4123/", std::nullopt, RequestFate::send},
      {"https://pelikord-app.localhost/index.html", "https://pelikord-app.localhost/index.html", std::nullopt,
       RequestFate::send},
      // Requests that are not the page's address: sub-frames, fetches, images, a redirect of another.
      {"http://x.example/embed", "http://127.0.0.1:4123/", std::nullopt, RequestFate::send},
      {"https://example.com/data.json", "http://127.0.0.1:4123/", std::nullopt, RequestFate::send},
      {"http://x.example/after", "http://127.0.0.1:4123/", "http://127.0.0.1:4123/img", RequestFate::send},
      {"http://x.example/", std::nullopt, std::nullopt, RequestFate::send},
      // Other schemes are decided before the request.
      {"pelikord-app://localhost/index.html", "pelikord-app://localhost/index.html", std::nullopt, RequestFate::send},
      {"about:blank", "about:blank", std::nullopt, RequestFate::send},
      {"httpx://example.com/", "httpx://example.com/", std::nullopt, RequestFate::send},
      // A closed origin gets no request at all; the top frame's is told apart.
      {"http://127.0.0.1:4000/data.json", "http://127.0.0.1:4123/", std::nullopt, RequestFate::refuse},
      {"http://127.0.0.1:4000/logo.png", std::nullopt, std::nullopt, RequestFate::refuse},
      {"http://127.0.0.1:4000/", "http://127.0.0.1:4000/", std::nullopt, RequestFate::refuse_top},
      {"http://127.0.0.1:4000/x", "http://127.0.0.1:4123/hop", "http://127.0.0.1:4123/hop", RequestFate::refuse_top},
  };
  for (const Case& c : cases) EXPECT_EQ(request_fate(c.uri, c.page, c.redirected_from, origins), c.fate) << c.uri;
  // Closed wins over in-app: the back end's own origin while its server is away.
  const PageOrigins away{{"http://127.0.0.1:4123"}, {"http://127.0.0.1:4123"}};
  EXPECT_EQ(request_fate("http://127.0.0.1:4123/", "http://127.0.0.1:4123/", std::nullopt, away), RequestFate::refuse_top);
  EXPECT_EQ(request_fate("http://127.0.0.1:4123/a.js", "http://127.0.0.1:4123/", std::nullopt, away), RequestFate::refuse);
  EXPECT_EQ(request_fate("http://127.0.0.1:4123/", "http://127.0.0.1:4123/", std::nullopt, {}), RequestFate::stop_top);
}

}  // namespace
}  // namespace pk::desktop
