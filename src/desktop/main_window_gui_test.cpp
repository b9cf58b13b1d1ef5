#include "desktop/main_window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "config/assets.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/test_paths.h"
#include "desktop/gui_test_support.h"
#include "desktop/main_window_gtk.h"
#include "desktop/toolkit.h"
#include "desktop/top_frame_requests.h"

namespace pk::desktop {
namespace {

using testing::call_async_js;
using testing::eval_js;
using testing::LoopbackPages;
using testing::wait_for_js;
using testing::wait_until;

struct Navigation {
  std::string url;
  NavigationFrame frame;
  bool operator==(const Navigation&) const = default;
};

std::string describe(const std::vector<Navigation>& seen) {
  static const char* frames[] = {"top", "sub", "unknown", "new_window"};
  std::string out;
  for (const auto& n : seen) out += "\n  " + n.url + " " + frames[static_cast<int>(n.frame)];
  return out;
}

class MainWindowGui : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(init_toolkit()) << "no display"; }

  void TearDown() override { windows.clear(); }

  MainWindowSpec spec_for(std::string first_url) {
    MainWindowSpec spec;
    spec.title = "Pelikord";
    spec.width = 800;
    spec.height = 600;
    spec.background = {0x0D, 0x0E, 0x11, 0xFF};
    spec.first_url = std::move(first_url);
    spec.on_event = [this](MainWindow&, WindowEvent e) { events.push_back(e); };
    return spec;
  }

  MainWindow& build(MainWindowSpec spec) {
    auto w = build_main_window(std::move(spec));
    EXPECT_TRUE(w.has_value()) << (w ? "" : w.error());
    windows.push_back(std::move(*w));
    return *windows.back();
  }

  // A filter as the shell's in short: the app's origin loads, an unknown frame is asked again, a
  // sub-frame loads and the top frame stays; every navigation it hears is noted in seen.
  static NavigationFilter recording_filter(std::vector<Navigation>& seen, std::string app_origin) {
    return [&seen, app_origin](const std::string& url, NavigationFrame frame) {
      seen.push_back({url, frame});
      if (url.starts_with(app_origin + "/")) return NavigationDecision::allow;
      if (frame == NavigationFrame::unknown) return NavigationDecision::ask_with_frame;
      return frame == NavigationFrame::sub ? NavigationDecision::allow : NavigationDecision::block;
    };
  }

  // A shown window with the web view's module on app's /index.html, app's origin in-app, and the
  // recording filter.
  MainWindow& build_with_module(const LoopbackPages& app, std::vector<Navigation>& seen) {
    auto spec = spec_for(app.url("/index.html"));
    spec.origins.in_app = {app.url("")};
    spec.web_process_folder = pk::testing::build_dir() / kWebProcessFolder;
    spec.navigation_filter = recording_filter(seen, app.url(""));
    MainWindow& w = build(std::move(spec));
    w.show();
    return w;
  }

  static bool loaded(WebKitWebView* view, const std::string& uri) {
    return wait_until([&] {
      const char* now = webkit_web_view_get_uri(view);
      return now != nullptr && uri == now && !webkit_web_view_is_loading(view);
    });
  }

  pk::testing::TempDir tmp{"pk-main-window-gui"};
  std::vector<std::unique_ptr<MainWindow>> windows;
  std::vector<WindowEvent> events;
};

TEST_F(MainWindowGui, TheStartPageLoadsFromTheProgramWithItsPolicyInForce) {
  auto spec = spec_for(std::string(config::kStartPageUrl));
  spec.init_script = "document.documentElement.classList.add('app-glass');";
  bool prepared_before_load = false;
  spec.before_first_page = [&](MainWindow& m) {
    prepared_before_load = web_view_of(m) != nullptr && webkit_web_view_get_uri(web_view_of(m)) == nullptr;
  };
  MainWindow& w = build(std::move(spec));
  EXPECT_TRUE(prepared_before_load);
  WebKitWebView* view = web_view_of(w);
  ASSERT_TRUE(loaded(view, std::string(config::kStartPageUrl)));
  // Script, style and image were served with their types: the hooks exist, the style applies.
  EXPECT_EQ(wait_for_js(view, "typeof window.pkStage + typeof window.pkWork + typeof window.pkLeaving",
                        "\"functionfunctionundefined\""),
            "\"functionfunctionundefined\"");
  EXPECT_EQ(eval_js(view, "getComputedStyle(document.querySelector('.splash')).display"), "\"flex\"");
  EXPECT_EQ(wait_for_js(view, "document.querySelector('.mark').complete && document.querySelector('.mark').naturalWidth > 0",
                        "true"),
            "true");
  EXPECT_EQ(eval_js(view, "document.documentElement.classList.contains('app-glass')"), "true");
  EXPECT_EQ(eval_js(view, "window.isSecureContext && location.origin"), "\"pelikord-app://localhost\"");

  // An inline script is refused by the policy header.
  EXPECT_EQ(call_async_js(view, R"(
    return new Promise((resolve) => {
      document.addEventListener('securitypolicyviolation',
          (e) => resolve([window.inlineRan === true, e.effectiveDirective]));
      const s = document.createElement('script');
      s.textContent = 'window.inlineRan = true;';
      document.head.appendChild(s);
      setTimeout(() => resolve([window.inlineRan === true, 'no violation reported']), 3000);
    });)"),
            R"([false,"script-src-elem"])");

  // A path outside the set is not served.
  EXPECT_EQ(call_async_js(view, R"(
    return new Promise((resolve) => {
      const i = new Image();
      i.onload = () => resolve('loaded');
      i.onerror = () => resolve('refused');
      i.src = 'nothing.svg';
    });)"),
            "\"refused\"");
}

// The probe runs once, in the first page after it has loaded (its deferred script has run), and
// hands back what it resolves to; a probe that fails hands back null.
TEST_F(MainWindowGui, TheFirstPagesProbeAnswersOnceAfterTheFirstPageHasLoaded) {
  struct Case {
    const char* probe;
    const char* answer;
  };
  for (const Case& c : {Case{"await new Promise((r) => setTimeout(r, 50));"
                             "return [typeof window.pkStage, location.pathname];",
                             R"(["function","/index.html"])"},
                        Case{"throw new Error('no');", "null"}}) {
    SCOPED_TRACE(c.probe);
    auto spec = spec_for(std::string(config::kStartPageUrl));
    std::vector<std::string> answers;
    spec.first_page_probe = c.probe;
    spec.on_first_page_probe = [&](const std::string& answer) { answers.push_back(answer); };
    MainWindow& w = build(std::move(spec));
    ASSERT_TRUE(wait_until([&] { return !answers.empty(); }));
    EXPECT_EQ(answers, std::vector<std::string>{c.answer});
    w.navigate("about:blank");
    ASSERT_TRUE(loaded(web_view_of(w), "about:blank"));
    EXPECT_EQ(answers.size(), 1u) << "a later page is not probed";
    windows.clear();
  }
}

TEST_F(MainWindowGui, ShowHideQueriesFromAnyThreadAndCloseAsksTheHandler) {
  MainWindow& w = build(spec_for("about:blank"));
  EXPECT_FALSE(w.is_visible()) << "built hidden";
  w.show();
  EXPECT_TRUE(w.is_visible());
  std::atomic<bool> visible_elsewhere{true}, done{false};
  std::thread other([&] {
    w.hide();  // queued to the main thread
    visible_elsewhere = w.is_visible();
    done = true;
  });
  ASSERT_TRUE(wait_until([&] { return done.load(); }));
  other.join();
  EXPECT_FALSE(visible_elsewhere.load());
  w.present();
  EXPECT_TRUE(w.is_visible());

  GdkEvent* ev = gdk_event_new(GDK_DELETE);
  ev->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(gtk_window_of(w)))));
  gtk_main_do_event(ev);
  gdk_event_free(ev);
  EXPECT_EQ(events, std::vector<WindowEvent>{WindowEvent::close_requested});
  EXPECT_TRUE(w.is_visible()) << "closing is the handler's decision";
}

// A call queued from another thread and a later one made on the main thread take effect in the
// order they were made: a show queued during the quit cannot bring the window back after the hide.
TEST_F(MainWindowGui, CallsFromTwoThreadsTakeEffectInTheOrderTheyWereMade) {
  struct Case {
    bool visible_before;
    void (*elsewhere)(MainWindow&);  // made first, on another thread
    void (*on_main)(MainWindow&);    // made next, on the main thread
    bool visible_after;
  };
  const Case cases[] = {
      {false, [](MainWindow& w) { w.show(); }, [](MainWindow& w) { w.hide(); }, false},
      {true, [](MainWindow& w) { w.hide(); }, [](MainWindow& w) { w.present(); }, true},
      {true, [](MainWindow& w) { w.hide(); }, [](MainWindow& w) { w.show(); }, true},
  };
  for (const Case& c : cases) {
    MainWindow& w = build(spec_for("about:blank"));
    if (c.visible_before) w.show();
    ASSERT_EQ(w.is_visible(), c.visible_before);
    std::thread other([&] { c.elsewhere(w); });
    other.join();  // queued; the main loop has not run it yet
    c.on_main(w);
    // Everything posted before this marker has run once it runs.
    std::atomic<bool> drained{false};
    post_to_main([&] { drained = true; });
    ASSERT_TRUE(wait_until([&] { return drained.load(); }));
    EXPECT_EQ(w.is_visible(), c.visible_after) << "visible before: " << c.visible_before;
  }
}

TEST_F(MainWindowGui, ThemeReachesThePagesColourScheme) {
  MainWindow& w = build(spec_for(std::string(config::kStartPageUrl)));
  WebKitWebView* view = web_view_of(w);
  ASSERT_TRUE(loaded(view, std::string(config::kStartPageUrl)));
  const char* query = "[matchMedia('(prefers-color-scheme: dark)').matches, getComputedStyle(document.body).backgroundColor]";
  const std::string initial = eval_js(view, query);
  w.set_theme(WindowTheme::dark);
  EXPECT_EQ(wait_for_js(view, query, R"j([true,"rgb(13, 14, 17)"])j"), R"j([true,"rgb(13, 14, 17)"])j");
  EXPECT_EQ(w.current_theme(), WindowTheme::dark);
  w.set_theme(WindowTheme::light);
  EXPECT_EQ(wait_for_js(view, query, R"j([false,"rgb(245, 246, 248)"])j"), R"j([false,"rgb(245, 246, 248)"])j");
  EXPECT_EQ(w.current_theme(), WindowTheme::light);
  // The same choice again changes nothing, and "system" still gives the setting back afterwards.
  w.set_theme(WindowTheme::light);
  EXPECT_EQ(w.current_theme(), WindowTheme::light);
  w.set_theme(WindowTheme::system);
  EXPECT_EQ(wait_for_js(view, query, initial), initial);
  w.set_theme(WindowTheme::system);
  EXPECT_EQ(eval_js(view, query), initial);
  EXPECT_TRUE(w.set_background({0xF5, 0xF6, 0xF8, 0xFF}));
  EXPECT_TRUE(w.set_view_background({0xF5, 0xF6, 0xF8, 0xFF}));
  EXPECT_TRUE(w.apply_backdrop(true).has_value()) << "this desktop has no backdrop material";
}

// The filter hears each navigation with the frame the web view can tell; a sub-frame is only
// known once its answer arrives, a link the user follows is taken as the top frame's.
TEST_F(MainWindowGui, NavigationsReachTheFilterWithTheirFrame) {
  LoopbackPages app, other;
  const std::string app_origin = app.url("");
  app.put("/index.html", {"<p>app</p><iframe src='" + other.url("/frame.html") + "'></iframe>"
                          "<a id=out href='" + other.url("/other.html") + "'>out</a>"
                          "<a id=blank target=_blank href='" + other.url("/popup.html") + "'>popup</a>"
                          "<a id=inapp target=_blank href='" + app.url("/second.html") + "'>second</a>"
                          "<button id=add onclick=\"const f = document.createElement('iframe'); f.src = '" +
                          other.url("/clicked-frame.html") + "'; document.body.append(f);\">add</button>"});
  app.put("/second.html", {"<p>second</p>"});
  app.put("/script-nav.html", {"<script>location.href = '" + other.url("/by-script.html") + "';</script>"});
  // The frame clicks its own link when the top page asks it to (a click that only the frame sees).
  other.put("/frame.html", {"<p>frame</p><a id=inner href='/frame-next.html'>next</a><script>"
                            "addEventListener('message', () => document.getElementById('inner').click());</script>"});
  other.put("/frame-next.html", {"<p>frame next</p>"});
  other.put("/clicked-frame.html", {"<p>clicked frame</p>"});
  other.put("/by-script.html", {"<p>left</p>"});

  std::vector<Navigation> seen;
  auto spec = spec_for(app.url("/index.html"));
  spec.navigation_filter = recording_filter(seen, app_origin);
  MainWindow& w = build(std::move(spec));
  w.show();
  WebKitWebView* view = web_view_of(w);
  ASSERT_TRUE(loaded(view, app.url("/index.html")));
  ASSERT_TRUE(wait_until([&] { return other.was_requested("/frame.html"); }));
  auto contains = [&](const Navigation& n) { return std::find(seen.begin(), seen.end(), n) != seen.end(); };
  const auto filter_heard = [&] { return "filter heard:" + describe(seen); };
  EXPECT_TRUE(contains({app.url("/index.html"), NavigationFrame::unknown})) << filter_heard();
  EXPECT_TRUE(contains({app.url("/index.html"), NavigationFrame::top})) << filter_heard();
  EXPECT_TRUE(contains({other.url("/frame.html"), NavigationFrame::unknown})) << filter_heard();
  EXPECT_TRUE(wait_until([&] { return contains({other.url("/frame.html"), NavigationFrame::sub}); })) << filter_heard();

  // A link clicked inside the cross-origin frame navigates that frame: the sub-frame rule, not the
  // top frame's (which would hand it to the desktop).
  ASSERT_EQ(eval_js(view, "document.querySelector('iframe').contentWindow.postMessage('go', '*')"), "undefined");
  EXPECT_TRUE(wait_until([&] { return contains({other.url("/frame-next.html"), NavigationFrame::sub}); }))
      << filter_heard();
  EXPECT_FALSE(contains({other.url("/frame-next.html"), NavigationFrame::top})) << filter_heard();
  EXPECT_TRUE(wait_until([&] { return other.was_requested("/frame-next.html"); }));

  // An iframe a click handler adds is still a sub-frame: the gesture does not make it the top's.
  ASSERT_EQ(eval_js(view, "document.getElementById('add').click()"), "undefined");
  EXPECT_TRUE(wait_until([&] { return contains({other.url("/clicked-frame.html"), NavigationFrame::sub}); }))
      << filter_heard();
  EXPECT_TRUE(other.was_requested("/clicked-frame.html"));
  EXPECT_FALSE(contains({other.url("/clicked-frame.html"), NavigationFrame::top})) << filter_heard();

  // A click on a link that leaves: decided before any request is made.
  const int toplevels = static_cast<int>(g_list_length(gtk_window_list_toplevels()));
  ASSERT_EQ(eval_js(view, "document.getElementById('out').click()"), "undefined");
  EXPECT_TRUE(wait_until([&] { return contains({other.url("/other.html"), NavigationFrame::top}); })) << filter_heard();
  // New windows: none is made; an allowed one opens here instead.
  ASSERT_EQ(eval_js(view, "document.getElementById('blank').click()"), "undefined");
  EXPECT_TRUE(wait_until([&] { return contains({other.url("/popup.html"), NavigationFrame::new_window}); })) << filter_heard();
  EXPECT_EQ(eval_js(view, "window.open('" + other.url("/popup2.html") + "') === null"), "true");
  EXPECT_TRUE(wait_until([&] { return contains({other.url("/popup2.html"), NavigationFrame::new_window}); })) << filter_heard();
  EXPECT_FALSE(other.was_requested("/other.html"));
  EXPECT_FALSE(other.was_requested("/popup.html"));
  EXPECT_FALSE(other.was_requested("/popup2.html"));
  EXPECT_EQ(std::string(webkit_web_view_get_uri(view)), app.url("/index.html"));
  ASSERT_EQ(eval_js(view, "document.getElementById('inapp').click()"), "undefined");
  EXPECT_TRUE(loaded(view, app.url("/second.html")));
  EXPECT_TRUE(contains({app.url("/second.html"), NavigationFrame::new_window})) << filter_heard();
  EXPECT_EQ(static_cast<int>(g_list_length(gtk_window_list_toplevels())), toplevels);

  // A navigation of the top frame that no user started is decided when its answer arrives.
  w.navigate(app.url("/script-nav.html"));
  EXPECT_TRUE(wait_until([&] { return contains({other.url("/by-script.html"), NavigationFrame::top}); })) << filter_heard();
  EXPECT_TRUE(contains({other.url("/by-script.html"), NavigationFrame::unknown})) << filter_heard();
  EXPECT_TRUE(wait_until([&] { return !webkit_web_view_is_loading(view); }));
  EXPECT_EQ(eval_js(view, "document.documentElement.textContent.includes('left')"), "false")
      << "the page that was left to is not shown";
  EXPECT_EQ(std::string(webkit_web_view_get_uri(view)), app.url("/script-nav.html"));
}

// With the web view's module loaded, a top-frame navigation that no user started and that leaves
// the in-app origins is stopped before its request is sent, and the filter hears it as the top
// frame's; the page stays and runs on, sub-frames and in-app pages load as before.
TEST_F(MainWindowGui, TopFrameNavigationsThatLeaveAreStoppedBeforeTheirRequest) {
  LoopbackPages app, other;
  app.put("/index.html", {"<p id=mark>app</p><iframe src='" + other.url("/frame.html") + "'></iframe>"});
  app.put("/hop", {"", "text/html", {{"Location", other.url("/after-hop.html")}}, 302});
  app.put("/second.html", {"<p>second</p>"});
  other.put("/frame.html", {"<p>frame</p>"});
  other.put("/by-script.html", {"<p>left</p>"});
  other.put("/after-hop.html", {"<p>left</p>"});

  std::vector<Navigation> seen;
  MainWindow& w = build_with_module(app, seen);
  WebKitWebView* view = web_view_of(w);
  ASSERT_TRUE(loaded(view, app.url("/index.html")));
  auto contains = [&](const Navigation& n) { return std::find(seen.begin(), seen.end(), n) != seen.end(); };
  const auto filter_heard = [&] { return "filter heard:" + describe(seen); };
  // A sub-frame of another origin is not the top frame's: it loads.
  EXPECT_TRUE(wait_until([&] { return contains({other.url("/frame.html"), NavigationFrame::sub}); })) << filter_heard();
  EXPECT_TRUE(other.was_requested("/frame.html"));

  // By script, and by a redirect of an in-app page: each is heard as the top frame's, with no request.
  for (const auto& [start, left] : {std::pair{other.url("/by-script.html"), other.url("/by-script.html")},
                                    std::pair{app.url("/hop"), other.url("/after-hop.html")}}) {
    ASSERT_EQ(eval_js(view, "location.href = '" + start + "'"), "\"" + start + "\"");
    EXPECT_TRUE(wait_until([&] { return contains({left, NavigationFrame::top}); })) << filter_heard();
    EXPECT_TRUE(contains({left, NavigationFrame::unknown})) << filter_heard();
    EXPECT_TRUE(wait_until([&] { return !webkit_web_view_is_loading(view); }));
    EXPECT_EQ(std::string(webkit_web_view_get_uri(view)), app.url("/index.html"));
    EXPECT_EQ(eval_js(view, "document.getElementById('mark').textContent"), "\"app\"") << "the page stays";
  }
  EXPECT_TRUE(app.was_requested("/hop"));
  EXPECT_FALSE(other.was_requested("/by-script.html"));
  EXPECT_FALSE(other.was_requested("/after-hop.html"));

  ASSERT_EQ(eval_js(view, "location.href = '" + app.url("/second.html") + "'"), "\"" + app.url("/second.html") + "\"");
  EXPECT_TRUE(loaded(view, app.url("/second.html")));
}

// The back end moves to another port: the window is told its new origin, and the top frame goes
// there, while the origin it left is now stopped like any other.
TEST_F(MainWindowGui, TheInAppOriginsFollowAMove) {
  LoopbackPages before, after;
  before.put("/index.html", {"<p>before</p>"});
  before.put("/again.html", {"<p>again</p>"});
  after.put("/index.html", {"<p>after</p>"});
  std::vector<Navigation> seen;
  auto spec = spec_for(before.url("/index.html"));
  spec.origins.in_app = {before.url("")};
  spec.web_process_folder = pk::testing::build_dir() / kWebProcessFolder;
  spec.navigation_filter = [&seen](const std::string& url, NavigationFrame frame) {
    seen.push_back({url, frame});
    return NavigationDecision::allow;
  };
  MainWindow& w = build(std::move(spec));
  w.show();
  WebKitWebView* view = web_view_of(w);
  ASSERT_TRUE(loaded(view, before.url("/index.html")));

  w.set_page_origins({.in_app = {after.url("")}});
  ASSERT_EQ(eval_js(view, "location.href = '" + after.url("/index.html") + "'"), "\"" + after.url("/index.html") + "\"");
  EXPECT_TRUE(loaded(view, after.url("/index.html")));
  EXPECT_TRUE(after.was_requested("/index.html"));

  ASSERT_EQ(eval_js(view, "location.href = '" + before.url("/again.html") + "'"), "\"" + before.url("/again.html") + "\"");
  EXPECT_TRUE(wait_until([&] {
    return std::find(seen.begin(), seen.end(), Navigation{before.url("/again.html"), NavigationFrame::top}) != seen.end();
  }));
  EXPECT_FALSE(before.was_requested("/again.html"));
}

// Plain http to a host name is no potentially trustworthy URL, so the engine marks none of its
// requests with fetch metadata: the top frame's navigations there by script, by a refresh, by a
// form's POST and by an in-app redirect are still stopped before any byte leaves, and the filter
// hears each as the top frame's. The outside host is played by a loopback server that the web
// view reaches as its proxy for every host but 127.0.0.1; a sub-resource shows that it does.
TEST_F(MainWindowGui, PlainHttpNavigationsThatLeaveAreStoppedBeforeTheirRequest) {
  LoopbackPages app, outside;
  const std::string host = "http://x.example";
  app.put("/index.html", {"<p id=mark>app</p>"});
  app.put("/refresh.html", {"<meta http-equiv=refresh content='0; url=" + host + "/refreshed.html'><p id=mark>app</p>"});
  app.put("/form.html", {"<form id=f method=post action='" + host + "/posted'><input name=secret value=s1></form>"
                         "<p id=mark>app</p>"});
  app.put("/hop", {"", "text/html", {{"Location", host + "/after-hop.html"}}, 302});
  outside.put("/probe.png", {"", "image/png"});
  for (const char* path : {"/by-script.html", "/refreshed.html", "/posted", "/after-hop.html"})
    outside.put(path, {"<p>left</p>"});

  std::vector<Navigation> seen;
  MainWindow& w = build_with_module(app, seen);
  WebKitWebView* view = web_view_of(w);
  const char* direct[] = {"127.0.0.1", nullptr};
  WebKitNetworkProxySettings* proxy = webkit_network_proxy_settings_new(outside.url("").c_str(), direct);
  webkit_website_data_manager_set_network_proxy_settings(
      webkit_web_context_get_website_data_manager(webkit_web_view_get_context(view)), WEBKIT_NETWORK_PROXY_MODE_CUSTOM,
      proxy);
  webkit_network_proxy_settings_free(proxy);
  ASSERT_TRUE(loaded(view, app.url("/index.html")));
  ASSERT_EQ(call_async_js(view, "await fetch('" + host + "/probe.png', {mode: 'no-cors'}); return 'sent';"), "\"sent\"");
  ASSERT_TRUE(outside.was_requested("/probe.png")) << "the outside host is not reached through the proxy";

  auto contains = [&](const Navigation& n) { return std::find(seen.begin(), seen.end(), n) != seen.end(); };
  const auto filter_heard = [&] { return "filter heard:" + describe(seen); };
  struct Case {
    std::string page;     // the in-app page it starts on
    std::string script;   // what the page does
    std::string left_to;  // where the top frame would go
  };
  const Case cases[] = {
      {"/index.html", "location.href = '" + host + "/by-script.html'", host + "/by-script.html"},
      {"/refresh.html", "", host + "/refreshed.html"},
      {"/form.html", "document.getElementById('f').submit()", host + "/posted"},
      {"/index.html", "location.href = '" + app.url("/hop") + "'", host + "/after-hop.html"},
  };
  for (const Case& c : cases) {
    w.navigate(app.url(c.page));
    ASSERT_TRUE(wait_until([&] { return eval_js(view, "location.href") == "\"" + app.url(c.page) + "\""; })) << c.page;
    if (!c.script.empty()) (void)eval_js(view, c.script);
    EXPECT_TRUE(wait_until([&] { return contains({c.left_to, NavigationFrame::top}); })) << c.left_to << filter_heard();
    EXPECT_TRUE(wait_until([&] { return !webkit_web_view_is_loading(view); }));
    EXPECT_EQ(eval_js(view, "document.getElementById('mark').textContent"), "\"app\"") << "the page stays";
  }
  for (const char* path : {"/by-script.html", "/refreshed.html", "/posted", "/after-hop.html"})
    EXPECT_FALSE(outside.was_requested(path)) << path << " was fetched before it was handed out";
  EXPECT_EQ(outside.requests().size(), 1u);
}

// A closed origin gets no request of any kind from any page: not a fetch, not an image, not the
// top frame's, which is reported as refused while the page stays; once the origin is open again
// the same requests go out. A page whose server does not answer is reported as unreached too.
TEST_F(MainWindowGui, AClosedOriginGetsNoRequestAndTheTopFramesIsReported) {
  LoopbackPages app, backend;
  app.put("/index.html", {"<p id=mark>app</p>"});
  backend.put("/data.json", {"{}", "application/json"});
  backend.put("/logo.png", {"", "image/png"});
  backend.put("/page.html", {"<p id=mark>backend</p>"});
  std::vector<std::pair<std::string, bool>> unreached;
  auto spec = spec_for(app.url("/index.html"));
  spec.origins = {{app.url(""), backend.url("")}, {backend.url("")}};
  spec.web_process_folder = pk::testing::build_dir() / kWebProcessFolder;
  spec.on_page_unreached = [&](const std::string& url, bool refused) { unreached.emplace_back(url, refused); };
  MainWindow& w = build(std::move(spec));
  w.show();
  WebKitWebView* view = web_view_of(w);
  ASSERT_TRUE(loaded(view, app.url("/index.html")));
  const std::string requests = "const img = new Image(); img.src = '" + backend.url("/logo.png") +
                               "'; await new Promise((r) => { img.onload = img.onerror = r; });"
                               "try { await fetch('" + backend.url("/data.json") + "', {mode: 'no-cors'}); return 'sent'; }"
                               "catch (e) { return 'refused'; }";
  EXPECT_EQ(call_async_js(view, requests), "\"refused\"");
  ASSERT_EQ(eval_js(view, "location.href = '" + backend.url("/page.html") + "'"), "\"" + backend.url("/page.html") + "\"");
  ASSERT_TRUE(wait_until([&] { return !unreached.empty(); }));
  EXPECT_EQ(unreached.at(0), std::pair(backend.url("/page.html"), true));
  EXPECT_TRUE(wait_until([&] { return !webkit_web_view_is_loading(view); }));
  EXPECT_EQ(eval_js(view, "document.getElementById('mark').textContent"), "\"app\"") << "the page stays";
  EXPECT_TRUE(backend.requests().empty());

  w.set_page_origins({.in_app = {app.url(""), backend.url("")}});
  EXPECT_EQ(call_async_js(view, requests), "\"sent\"");
  EXPECT_TRUE(backend.was_requested("/logo.png"));
  EXPECT_TRUE(backend.was_requested("/data.json"));
  w.navigate(backend.url("/page.html"));
  EXPECT_TRUE(loaded(view, backend.url("/page.html")));

  // Nothing listens: the load fails, is reported, and the web view shows its error page.
  unreached.clear();
  const std::string silent = "http://127.0.0.1:" + std::to_string(testing::unused_loopback_port()) + "/";
  w.set_page_origins({.in_app = {app.url(""), backend.url(""), http_origin(silent).value()}});
  w.navigate(silent);
  ASSERT_TRUE(wait_until([&] { return !unreached.empty(); }));
  EXPECT_EQ(unreached.at(0), std::pair(silent, false));
}

TEST_F(MainWindowGui, CookiesOutliveTheWindowInTheDataFolderAndNotWithoutOne) {
  LoopbackPages app;
  app.put("/set.html", {"<p>set</p>", "text/html", {{"Set-Cookie", "probe=1; Max-Age=3600; Path=/"}}});
  app.put("/check.html", {"<p>check</p>"});
  const std::filesystem::path folder = tmp.path() / "webview";
  {
    auto spec = spec_for(app.url("/set.html"));
    spec.data_folder = folder;
    MainWindow& w = build(std::move(spec));
    ASSERT_TRUE(loaded(web_view_of(w), app.url("/set.html")));
    EXPECT_TRUE(wait_until([&] { return std::filesystem::exists(folder / "cookies.sqlite"); }));
    windows.clear();
  }
  {
    auto spec = spec_for(app.url("/check.html"));
    spec.data_folder = folder;
    MainWindow& w = build(std::move(spec));
    ASSERT_TRUE(loaded(web_view_of(w), app.url("/check.html")));
    windows.clear();
  }
  {
    auto spec = spec_for(app.url("/set.html?ephemeral"));
    MainWindow& w = build(std::move(spec));
    ASSERT_TRUE(loaded(web_view_of(w), app.url("/set.html?ephemeral")));
    windows.clear();
  }
  {
    MainWindow& w = build(spec_for(app.url("/check.html?ephemeral")));
    ASSERT_TRUE(loaded(web_view_of(w), app.url("/check.html?ephemeral")));
  }
  std::vector<std::string> checks;
  for (const auto& r : app.requests())
    if (r.path == "/check.html") checks.push_back(r.cookie);
  EXPECT_EQ(checks, (std::vector<std::string>{"probe=1", ""}))
      << "the data folder keeps the cookie; a window without one starts with none";
}

}  // namespace
}  // namespace pk::desktop
