#include "shell/navigation.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "desktop/top_frame_requests.h"
#include "platform/socket.h"
#include "platform/testing/fake_xdg_open.h"
#include "platform/testing/other_user_listener.h"

namespace pk::shell {
namespace {

using desktop::NavigationDecision;
using desktop::NavigationFrame;
using V = NavigationVerdict;

constexpr std::uint16_t kPort = 4123;

const char* name(V v) {
  switch (v) {
    case V::allow: return "allow";
    case V::block: return "block";
    case V::retry: return "retry";
    case V::open_outside: return "open_outside";
    case V::ask_with_frame: return "ask_with_frame";
  }
  return "?";
}

struct Case {
  NavigationFrame frame;
  const char* url;
  V expected;
};

TEST(NavigationVerdict, Table) {
  const auto top = NavigationFrame::top, sub = NavigationFrame::sub, unknown = NavigationFrame::unknown,
             popup = NavigationFrame::new_window;
  const Case cases[] = {
      // The start page's own origin, in both forms.
      {top, "pelikord-app://localhost/index.html", V::allow},
      {top, "pelikord-app://localhost/splash.css", V::allow},
      {top, "pelikord-app://localhost/retry", V::retry},
      {top, "pelikord-app://localhost:99/retry?again=1", V::retry},
      {top, "pelikord-app://localhost/retry/", V::allow},
      {top, "pelikord-app://localhost/Retry", V::allow},
      {top, "pelikord-app://elsewhere/retry", V::block},
      {top, "http://pelikord-app.localhost/retry", V::retry},
      {top, "https://pelikord-app.localhost/index.html", V::allow},
      {top, "http://PELIKORD-APP.localhost:80/x", V::allow},
      {top, "http://pelikord-app.localhost:8080/retry", V::open_outside},
      // The back end's origin: http, 127.0.0.1, exactly its port.
      {top, "http://127.0.0.1:4123/app/today?x=1#y", V::allow},
      {top, "http://127.0.0.1:41234/", V::open_outside},
      {top, "http://127.0.0.1:412/", V::open_outside},
      {top, "http://localhost:4123/", V::open_outside},
      {top, "https://127.0.0.1:4123/", V::open_outside},
      {top, "http://127.0.0.1/", V::open_outside},
      // Other origins and schemes.
      {top, "about:blank", V::allow},
      {top, "about:srcdoc", V::block},
      {top, "https://example.com/a?b#c", V::open_outside},
      {top, "HTTPS://EXAMPLE.COM/", V::open_outside},
      {top, "mailto:someone@example.com", V::open_outside},
      {top, "MAILTO:someone@example.com", V::open_outside},
      {top, "message:%3C1234@example.com%3E", V::open_outside},
      {top, "pelikord://open/today", V::block},
      {top, "pelikord:open/today", V::block},
      {top, "file:///etc/passwd", V::block},
      {top, "javascript:alert(1)", V::block},
      {top, "data:text/html,<p>x</p>", V::block},
      {top, "ftp://example.com/", V::block},
      {top, "", V::block},
      {top, "not a url", V::block},
      // Sub-frames load as the page's policy lets them; only the top frame can ask for a retry.
      {sub, "https://example.com/embed", V::allow},
      {sub, "http://127.0.0.1:5000/frame.html", V::allow},
      {sub, "http://127.0.0.1:4123/frame.html", V::allow},
      {sub, "pelikord-app://localhost/retry", V::block},
      // Frame not known yet: what would leave over http(s) waits for the frame; nothing is opened.
      {unknown, "https://example.com/", V::ask_with_frame},
      {unknown, "http://127.0.0.1:5000/frame.html", V::ask_with_frame},
      {unknown, "http://127.0.0.1:4123/app", V::allow},
      {unknown, "pelikord-app://localhost/index.html", V::allow},
      {unknown, "pelikord-app://localhost/retry", V::retry},
      {unknown, "about:blank", V::allow},
      {unknown, "mailto:someone@example.com", V::open_outside},
      {unknown, "pelikord://open/today", V::block},
      {unknown, "file:///etc/passwd", V::block},
      // New windows never open; they follow the top-frame rule.
      {popup, "https://example.com/popup", V::open_outside},
      {popup, "http://127.0.0.1:4123/app/settings", V::allow},
      {popup, "pelikord-app://localhost/retry", V::retry},
      {popup, "pelikord://open/today", V::block},
      {popup, "about:blank", V::allow},
  };
  for (const Case& c : cases)
    EXPECT_STREQ(name(navigation_verdict(kPort, c.url, c.frame)), name(c.expected))
        << c.url << " (frame " << static_cast<int>(c.frame) << ")";
}

// The web view's process stops a top-frame request by origin alone: its in-app origins are
// exactly the http and https pages that the top-frame rule lets load.
TEST(NavigationVerdict, InAppOriginsAreWhereTheTopFrameRuleAllowsHttp) {
  const std::vector<std::string> in_app = in_app_http_origins(kPort);
  // As the web view writes the URLs it loads.
  for (const char* url : {"http://127.0.0.1:4123/app/today?x=1", "http://127.0.0.1:4123/", "http://a@127.0.0.1:4123/",
                          "http://pelikord-app.localhost/index.html", "https://pelikord-app.localhost/index.html",
                          "http://pelikord-app.localhost/retry", "http://pelikord-app.localhost:8080/x",
                          "https://127.0.0.1:4123/", "http://127.0.0.1:41234/", "http://localhost:4123/",
                          "http://127.0.0.1/", "https://example.com/", "http://[::1]:4123/"}) {
    const V top = navigation_verdict(kPort, url, NavigationFrame::top);
    const bool loads_in_app = top == V::allow || top == V::retry;
    EXPECT_EQ(desktop::request_fate(url, url, std::nullopt, {.in_app = in_app}) == desktop::RequestFate::stop_top,
              !loads_in_app)
        << url;
    // A navigation of unknown frame that the rule lets go ahead towards another origin is one that
    // the web view's process stops as the top frame's.
    if (!loads_in_app) {
      EXPECT_EQ(navigation_verdict(kPort, url, NavigationFrame::unknown), V::ask_with_frame) << url;
    }
  }
}

TEST(NavigationFilter, RetryIsRecordedAndBlocked) {
  int retries = 0;
  const RetryRequest on_retry = [&] { ++retries; };
  const auto filter = main_window_navigation_filter([] { return kPort; }, on_retry);
  EXPECT_EQ(filter("pelikord-app://localhost/index.html", NavigationFrame::unknown), NavigationDecision::allow);
  EXPECT_EQ(retries, 0);
  EXPECT_EQ(filter("pelikord-app://localhost/retry", NavigationFrame::sub), NavigationDecision::block);
  EXPECT_EQ(retries, 0) << "a sub-frame cannot ask for a retry";
  EXPECT_EQ(filter("pelikord-app://localhost/retry", NavigationFrame::top), NavigationDecision::block);
  EXPECT_FALSE(allow_navigation(kPort, "pelikord-app://localhost/retry", on_retry));
  EXPECT_EQ(retries, 2);
}

TEST(NavigationFilter, LinksThatLeaveGoToTheDesktopWithTheWholeUrlAsOneArgument) {
  platform::FakeXdgOpen xdg;
  // Not handed out: blocked schemes, a frame not known yet, a sub-frame, the application's own pages.
  EXPECT_FALSE(allow_navigation(kPort, "file:///etc/passwd"));
  EXPECT_FALSE(allow_navigation(kPort, "pelikord://open/today"));
  EXPECT_EQ(filter_navigation(kPort, "https://example.com/", NavigationFrame::unknown),
            NavigationDecision::ask_with_frame);
  EXPECT_EQ(filter_navigation(kPort, "https://example.com/", NavigationFrame::sub), NavigationDecision::allow);
  EXPECT_TRUE(allow_navigation(kPort, "http://127.0.0.1:4123/app"));
  // Handed out.
  EXPECT_FALSE(allow_navigation(kPort, "https://127.0.0.1:4123/x?a=1&b=2"));
  EXPECT_FALSE(allow_navigation(kPort, "mailto:someone@example.com?subject=a%20b"));
  // The URL handed out is the one the verdict was made on: the parser's serialization.
  EXPECT_FALSE(allow_navigation(kPort, "https:/\\evil.example/"));
  ASSERT_TRUE(xdg.wait_for_calls(3));
  auto calls = xdg.calls();
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::vector<std::string>>{{"https://127.0.0.1:4123/x?a=1&b=2"},
                                                          {"https://evil.example/"},
                                                          {"mailto:someone@example.com?subject=a%20b"}}));
}

// The filter asks for the port at each navigation: after the back end moved, its pages come from
// the new port.
TEST(NavigationFilter, FollowsTheBackEndToANewPort) {
  std::uint16_t port = kPort;
  const auto filter = main_window_navigation_filter([&] { return port; }, {});
  const std::string old_page = "http://127.0.0.1:" + std::to_string(kPort) + "/app";
  const std::string new_page = "http://127.0.0.1:" + std::to_string(kPort + 1) + "/app";
  EXPECT_EQ(filter(old_page, NavigationFrame::top), NavigationDecision::allow);
  port = kPort + 1;
  EXPECT_EQ(filter(new_page, NavigationFrame::top), NavigationDecision::allow);
  EXPECT_EQ(navigation_verdict(port, old_page, NavigationFrame::top), NavigationVerdict::open_outside);
}

// The back end's pages are not loaded from a listener of another user on the back-end port,
// whether it listens on 127.0.0.1 or on the IPv4 wildcard in an IPv6 socket's form.
TEST(NavigationFilter, TheBackEndsOriginIsBlockedWhileAnotherUserHoldsItsPort) {
  for (const char* address : {"127.0.0.1", "::ffff:0.0.0.0"}) {
    SCOPED_TRACE(address);
    std::uint16_t port = 0;
    {
      auto probe = platform::listen_tcp("127.0.0.1:0");
      ASSERT_TRUE(probe);
      port = probe->port;  // free again once the probe closes
    }
    const std::string page = "http://127.0.0.1:" + std::to_string(port) + "/app";
    EXPECT_EQ(filter_navigation(port, page, NavigationFrame::top), NavigationDecision::allow);
    platform::OtherUserListener other(port, platform::OtherUserListener::Owner::other_user, {address});
    if (!other.available()) GTEST_SKIP() << "needs root to listen as another user";
    for (const NavigationFrame frame : {NavigationFrame::top, NavigationFrame::sub, NavigationFrame::new_window})
      EXPECT_EQ(filter_navigation(port, page, frame), NavigationDecision::block);
    EXPECT_TRUE(allow_navigation(port, "pelikord-app://localhost/index.html"));
  }
}

}  // namespace
}  // namespace pk::shell
