/*
 * Checks the main window's behaviour against a recording window that keeps each call as a line of
 * text, so the tests compare exact sequences as well as state. The WindowOps tests drive routes,
 * scripts and events on a core whose back end is made ready by hand. FollowBackend uses real
 * listeners on loopback ports in place of serve and walks one window through moves and absences,
 * each step building on the state left by the one before. The rest cover the notice age, quitting
 * on close, the start-up rule, the spec and the settling steps.
 */
#include "shell/window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "backend/backend.h"
#include "config/assets.h"
#include "platform/socket.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/wait.h"
#include "desktop/recording_main_window.h"
#include "shell/glass.h"
#include "shell/navigation.h"
#include "shell/shell_test_support.h"
#include "shell/theme.h"
#include "backend/testing/run_state.h"
#include "updates/testing/fake_updater.h"

namespace pk::shell {
namespace {

using desktop::RecordingMainWindow;
using desktop::WindowEvent;
using std::chrono::seconds;
using Calls = std::vector<std::string>;

// How the recording window writes down the leave hook. The guard in the script makes it harmless
// on a page that defines no hook.
constexpr const char* kLeaving = "run_script window.pkLeaving && window.pkLeaving();";

// The shared state as the setup step builds it, with a back end on port 4123.
class WindowOps : public ::testing::Test {
 protected:
  // The log directory is made before the log that writes into it. The core is not given the
  // window, so each test passes it as an argument.
  void SetUp() override {
    std::filesystem::create_directory(tmp.path() / "log");
    auto backend = std::make_shared<backend::Backend>();
    backend->address = std::make_shared<backend::BackendAddress>(4123);
    backend->layout = DataLayout(tmp.path());
    backend->log = make_log(backend->layout);
    core = std::make_shared<Core>(CoreParts{
        .layout = backend->layout,
        .log = backend->log,
        .backend = backend,
        .prefs_store = PrefsStore(tmp.path() / "app-prefs.json", PrefsFile{}),
    });
  }

  // Declared first and so destroyed last: the directory outlives the fixture's own hold on the
  // core, whose log and preferences live in it.
  pk::testing::TempDir tmp{"pk-window-test"};
  RecordingMainWindow window;
  SharedCore core;
};

// Nothing is navigated before readiness: each call replaces the pending route and brings the
// window forward. The route with two leading slashes would name another host, so it is stored as
// "/" and also replaces the settings page.
TEST_F(WindowOps, BeforeTheBackEndIsReadyTheLatestRouteWaitsAndTheWindowComesForward) {
  open_route(*core, &window, "/app/update");
  open_route(*core, &window, "/app/settings");
  EXPECT_EQ(core->run.pending_route(), "/app/settings");
  EXPECT_EQ(window.take_calls(), (Calls{"present", "present"}));
  EXPECT_TRUE(core->run.window_shown());
  open_route(*core, &window, "//elsewhere.example/x");
  EXPECT_EQ(core->run.pending_route(), "/");
}

// "/untouched" is stored before the back end is ready. That it is still pending after a later
// open_route shows that a ready back end takes routes directly and leaves the stored one alone.
TEST_F(WindowOps, OnceReadyARouteOpensAtOnceAfterTheLeaveHook) {
  (void)core->run.offer_route("/untouched");
  backend::testing::mark_backend_ready(core->run);
  open_route(*core, &window, "/app/settings?tab=mail#top");
  EXPECT_EQ(window.take_calls(),
            (Calls{kLeaving, "navigate http://127.0.0.1:4123/app/settings?tab=mail#top", "present"}));
  EXPECT_EQ(core->run.pending_route(), "/untouched");
  // A route that does not start with a slash falls back to "/" instead of being resolved against
  // the base.
  open_route(*core, &window, "app\\..\\x");
  EXPECT_EQ(window.take_calls(), (Calls{kLeaving, "navigate http://127.0.0.1:4123/", "present"}));
  // Called directly, without open_route's check. The space is encoded as %20, while the malformed
  // %zz passes through as it is.
  navigate_main_window(*core, &window, "/a b/%zz");
  EXPECT_EQ(window.take_calls(), (Calls{kLeaving, "navigate http://127.0.0.1:4123/a%20b/%zz", "present"}));
  // Tab, LF and CR, which the URL parser drops, never turn a route into another origin.
  for (const char* route : {"/\t/127.0.0.1:18777/x", "/\n/evil.example/", "/\r\n/evil.example/"}) {
    open_route(*core, &window, route);
    EXPECT_EQ(window.take_calls(), (Calls{kLeaving, "navigate http://127.0.0.1:4123/", "present"})) << route;
  }
}

// The fixture's window is left out on purpose: it must record nothing while the run state still
// notes that a window was shown.
TEST_F(WindowOps, WithoutAWindowOnlyTheShownFlagMoves) {
  navigate_main_window(*core, nullptr, "/app");
  EXPECT_TRUE(core->run.window_shown());
  EXPECT_TRUE(window.calls().empty());
}

// An early script is dropped, not queued: after readiness the record holds one run of it, from the
// second call. The early call does not mark the window shown either.
TEST_F(WindowOps, ScriptsAreDroppedBeforeTheBackEndIsReady) {
  run_script_in_main(*core, &window, "window.find('x')");
  EXPECT_TRUE(window.calls().empty());
  EXPECT_FALSE(core->run.window_shown());
  backend::testing::mark_backend_ready(core->run);
  run_script_in_main(*core, &window, "window.find('x')");
  EXPECT_EQ(window.take_calls(), (Calls{"run_script window.find('x')", "present"}));
  EXPECT_TRUE(core->run.window_shown());
}

// Presenting needs no core; without one there is simply no shown flag to set.
TEST_F(WindowOps, ShowingBeforeTheSharedStateExists) {
  show_main_window(nullptr, &window);
  EXPECT_EQ(window.take_calls(), (Calls{"present"}));
}

// What follows the back end's moves and serve's absences: the web view's origins at once, and the
// page waiting for serve opened on the current port once serve answers there (a listener of this
// process stands for serve: the shell's own counts as the program's).
TEST(FollowBackend, TheWindowsOriginsAndPageFollowMovesAndServesAbsences) {
  pk::testing::TempDir tmp{"pk-follow-test"};
  std::filesystem::create_directory(tmp.path() / "log");
  // Port 0 lets the system choose a free port, so the test does not depend on a fixed one. This
  // listener stays open to the end, even after the back end has moved away from it.
  auto first = platform::listen_tcp("127.0.0.1:0");
  ASSERT_TRUE(first);
  auto backend = std::make_shared<backend::Backend>();
  backend->address = std::make_shared<backend::BackendAddress>(first->port);
  backend->layout = DataLayout(tmp.path());
  backend->log = make_log(backend->layout);
  // A short retry leaves room for several looks within each 200 ms pause below, so a page opened
  // too early would show up.
  backend->timings.port_retry = std::chrono::milliseconds(20);
  testing::ShellSandbox s(default_prefs(), nullptr, backend);
  desktop::RecordingMainWindow& window = *s.window;
  const auto origin = [](std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); };
  // Builds the recorded line for a set of origins. The order of `closed` matters: former ports
  // from the oldest on, then the current port while serve does not answer.
  const auto origins = [&](std::uint16_t port, const std::vector<std::uint16_t>& closed) {
    std::string line = "origins in-app " + origin(port) + " http://pelikord-app.localhost https://pelikord-app.localhost closed";
    for (const std::uint16_t c : closed) line += " " + origin(c);
    return line;
  };
  // The calls once the watch for serve, if any, has ended.
  const auto settled_calls = [&] {
    // The watch lowers its flag after its last look has told the origins and navigated, so the
    // record is complete once the flag is down.
    EXPECT_TRUE(testing::wait_until([&] { return !s.core->backend_reach.get().watching; }));
    return window.take_calls();
  };
  // The probe listener is gone when this returns, leaving a port on which nothing listens until
  // the test opens it.
  const auto free_port = [] {
    auto probe = platform::listen_tcp("127.0.0.1:0");
    return probe ? probe->port : std::uint16_t{0};
  };
  const auto listen_on = [](std::uint16_t port) -> std::optional<platform::Listener> {
    auto listener = platform::listen_tcp("127.0.0.1:" + std::to_string(port));
    if (!listener) return std::nullopt;
    return std::move(*listener);
  };
  const std::uint16_t p = first->port;

  // The start's wait found serve: its origin opens.
  follow_serve_answers(s.core);
  EXPECT_EQ(settled_calls(), (Calls{origins(p, {})}));

  // A move before the back end is ready: the origins follow at once, the page is the start's.
  const std::uint16_t q = free_port();
  // The address moves first, because follow_port_move tells the window the origins read from it.
  backend->address->move_to(q);
  follow_port_move(s.core, q);
  // No wait is needed: the origins are told on the calling thread, and the watch cannot succeed
  // while nothing listens on q.
  EXPECT_EQ(window.take_calls(), (Calls{origins(q, {p, q})}));
  const auto second = listen_on(q);
  ASSERT_TRUE(second);
  // Only q leaves the closed list. No navigation follows, since a move before readiness sets no
  // page to reopen.
  EXPECT_EQ(settled_calls(), (Calls{origins(q, {p})}));

  // Once ready, a move opens "/" on the new port once serve answers there, and not before.
  backend::testing::mark_backend_ready(s.core->run);
  const std::uint16_t r = free_port();
  backend->address->move_to(r);
  follow_port_move(s.core, r);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // After 200 ms with no listener on r there is still just the line from the move: the "/" waits
  // for serve.
  EXPECT_EQ(window.take_calls(), (Calls{origins(r, {p, q, r})}));
  std::optional<platform::Listener> third = listen_on(r);
  ASSERT_TRUE(third);
  EXPECT_EQ(settled_calls(), (Calls{origins(r, {p, q}), "navigate " + origin(r) + "/"}));

  // serve ends; the page refused meanwhile opens again once it answers.
  third.reset();
  follow_serve_ended(s.core);
  // The refused page waits while the origin is closed. Its "#part" is missing from the address
  // opened later, as only path and query are kept.
  follow_page_unreached(s.core, origin(r) + "/app/settings?x=1#part", true);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(s.core->backend_reach.get().watching);
  third = listen_on(r);
  ASSERT_TRUE(third);
  // Two origin lines: the first closes r when serve ends, the second opens it when the watch finds
  // the new listener, before the page loads.
  EXPECT_EQ(settled_calls(), (Calls{origins(r, {p, q, r}), origins(r, {p, q}), "navigate " + origin(r) + "/app/settings?x=1"}));

  // A page that failed while serve answered, and serve still answers: it failed for its own reasons.
  follow_page_unreached(s.core, origin(r) + "/app/today", false);
  EXPECT_EQ(settled_calls(), (Calls{origins(r, {p, q})}));
  // The same while serve is away (before the shell heard of it): opened again once it is back.
  third.reset();
  follow_page_unreached(s.core, origin(r) + "/app/today", false);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(s.core->backend_reach.get().watching);
  third = listen_on(r);
  ASSERT_TRUE(third);
  // No line closing r comes first, because no loss was reported.
  EXPECT_EQ(settled_calls(), (Calls{origins(r, {p, q}), "navigate " + origin(r) + "/app/today"}));

  // A page of an origin the back end left opens on the current port; other pages are not its.
  follow_page_unreached(s.core, origin(p) + "/app/x", true);
  EXPECT_EQ(settled_calls(), (Calls{origins(r, {p, q}), "navigate " + origin(r) + "/app/x"}));
  // A foreign host, https in place of http, a port the back end never had, and text that is no
  // URL: each is turned away before a watch starts, so nothing is recorded.
  for (const std::string& url : std::vector<std::string>{"http://x.example/", "https://127.0.0.1:" + std::to_string(r) + "/",
                                "http://127.0.0.1:" + std::to_string(free_port()) + "/", std::string("not a url")})
    follow_page_unreached(s.core, url, true);
  EXPECT_EQ(settled_calls(), Calls{});
}

// Covers both sides of the limit: 600 s still opens, 601 s does not. An age of -30 s puts the
// notice in the future, which counts as just shown, and "/" is not opened however recent.
TEST(NoticeFocus, RouteWithinTenMinutes) {
  const auto now = std::chrono::steady_clock::now();
  struct Case {
    const char* route;
    std::chrono::steady_clock::duration age;
    bool opens;
  } cases[] = {
      {"/app/settings", seconds(599), true}, {"/app/settings", seconds(600), true},
      {"/app/settings", seconds(601), false}, {"/app/settings", -seconds(30), true},
      {"/", seconds(1), false},                {"/app/x", seconds(0), true},
  };
  for (const Case& c : cases) {
    // The same `now` sets the notice's time and the check, so the cases at the limit do not depend
    // on how fast the test runs.
    const auto got = notice_route_on_focus(NoticeTarget{c.route, now - c.age}, now);
    EXPECT_EQ(got.has_value(), c.opens) << c.route << " " << std::chrono::duration_cast<seconds>(c.age).count();
    if (c.opens) {
      EXPECT_EQ(got, c.route);
    }
  }
  EXPECT_EQ(notice_route_on_focus(std::nullopt, now), std::nullopt);
}

// The core is not isolated, so closing hides. The back end is not ready either, so an opened
// notice shows up as a pending route and a "present", not as a navigation.
TEST_F(WindowOps, CloseHidesAndFocusOpensARecentNoticeOnce) {
  window.present();
  window.take_calls();
  on_main_window_event(window, WindowEvent::close_requested, core);
  EXPECT_EQ(window.take_calls(), (Calls{"hide"}));
  EXPECT_FALSE(window.is_visible());

  core->notices->last_target.set(NoticeTarget{"/app/item/7", std::chrono::steady_clock::now() - seconds(10)});
  // Losing the focus must leave the target in place for the next time it is gained.
  on_main_window_event(window, WindowEvent::focus_lost, core);
  EXPECT_TRUE(core->notices->last_target.get().has_value());
  on_main_window_event(window, WindowEvent::focus_gained, core);
  EXPECT_FALSE(core->notices->last_target.get().has_value());
  EXPECT_EQ(core->run.pending_route(), "/app/item/7");
  EXPECT_EQ(window.take_calls(), (Calls{"present"}));
  const std::string log = pk::testing::read_text(tmp.path() / "log" / "desktop.log");
  // The line break in the pattern makes sure that the log line ends right after the route.
  EXPECT_NE(log.find(" notify: окно вперёд после уведомления → /app/item/7\n"), std::string::npos) << log;

  (void)core->run.begin_switch();  // the start sequence takes the route
  // The slot is already empty, so a second focus must not put the route back after the start
  // sequence has taken it.
  on_main_window_event(window, WindowEvent::focus_gained, core);
  EXPECT_FALSE(core->run.pending_route().has_value()) << "a target is used once";

  // One second past the limit: the target is removed from the slot but neither a route nor a call
  // to the window follows.
  core->notices->last_target.set(NoticeTarget{"/app/item/8", std::chrono::steady_clock::now() - seconds(601)});
  on_main_window_event(window, WindowEvent::focus_gained, core);
  EXPECT_FALSE(core->notices->last_target.get().has_value()) << "an old target is dropped";
  EXPECT_FALSE(core->run.pending_route().has_value());
  EXPECT_TRUE(window.calls().empty());

  // Without a core, gaining the focus does nothing and a close request still hides the window,
  // hence the single "hide".
  on_main_window_event(window, WindowEvent::focus_gained, nullptr);
  on_main_window_event(window, WindowEvent::close_requested, nullptr);
  EXPECT_EQ(window.take_calls(), (Calls{"hide"}));
}

// With `isolated` set and no tray icon shown, close_quits is true, so the close request starts a
// quit where a normal run would hide the window.
TEST(WindowClose, ClosingAnIsolatedRunWithoutATrayQuitsWithTheShellsQuitSteps) {
  updates::testing::FakeUpdater fake;
  testing::ShellSandbox s(testing::install_at_quit_prefs(), nullptr, nullptr,
                          std::make_shared<updates::UpdateState>(fake.factory(), std::nullopt), nullptr,
                          /*isolated=*/true);
  testing::arm_install_at_quit(*s.core->update_state, "0.11.0");
  on_main_window_event(*s.window, WindowEvent::close_requested, s.core);
  // The quit is marked as started before the event handler returns; the install follows on another
  // thread, so the test waits before counting it.
  EXPECT_TRUE(s.core->run.quit_started());
  // The quit thread runs the install at quit, as the quit items' quits do.
  EXPECT_TRUE(pk::testing::wait_until([&] { return s.core->run.exit_allowed(); }));
  // Exactly one: the close must neither skip the install nor start it twice.
  EXPECT_EQ(fake.installs().size(), 1u);
}

// The rows with two flags show that a deep link or a page left from a restart each outweigh
// "--hidden". The near misses (other case, one dash, a space, a value, a prefix) do not count,
// while "--hidden" as the first argument does.
TEST(StartUpRule, Table) {
  struct Case {
    std::vector<std::string> args;
    bool deep_link, restart_page, hidden;
  } cases[] = {
      {{"/usr/bin/pelikord"}, false, false, false},
      {{"/usr/bin/pelikord", "--hidden"}, false, false, true},
      {{"/usr/bin/pelikord", "--hidden"}, true, false, false},
      {{"/usr/bin/pelikord", "--hidden"}, false, true, false},
      {{"/usr/bin/pelikord", "--hidden"}, true, true, false},
      {{"/usr/bin/pelikord", "pelikord://open/today", "--hidden"}, false, false, true},
      {{"--hidden"}, false, false, true},
      {{"/usr/bin/pelikord", "--Hidden"}, false, false, false},
      {{"/usr/bin/pelikord", "-hidden"}, false, false, false},
      {{"/usr/bin/pelikord", "--hidden "}, false, false, false},
      {{"/usr/bin/pelikord", " --hidden"}, false, false, false},
      {{"/usr/bin/pelikord", "--hidden=1"}, false, false, false},
      {{"/usr/bin/pelikord", "x--hidden"}, false, false, false},
      {{"/usr/bin/pelikord"}, true, true, false},
  };
  for (const Case& c : cases) {
    std::string joined;
    // Brackets around each argument make a stray space visible in the failure message.
    for (const auto& a : c.args) joined += "[" + a + "]";
    EXPECT_EQ(stays_hidden_at_start(c.args, c.deep_link, c.restart_page), c.hidden)
        << joined << " link=" << c.deep_link << " restart=" << c.restart_page;
  }
}

// Checks the spec without building a window. The same options are changed step by step, so later
// checks inherit the earlier settings.
TEST(MainWindowSpec, Parameters) {
  MainWindowOptions o;
  o.layout = DataLayout("/data");
  o.address = std::make_shared<backend::BackendAddress>(4123);
  o.theme = "light";
  auto spec = main_window_spec(o, false);
  EXPECT_EQ(spec.label, "main");
  EXPECT_EQ(spec.title, "Pelikord");
  EXPECT_EQ((std::tuple{spec.width, spec.height, spec.min_width, spec.min_height}), (std::tuple{1280, 860, 880, 560}));
  EXPECT_EQ(RecordingMainWindow::hex(spec.background), "F5F6F8FF");
  EXPECT_FALSE(spec.transparent);
  EXPECT_FALSE(spec.init_script.has_value());
  EXPECT_EQ(spec.data_folder, std::filesystem::path("/data/webview"));
  EXPECT_EQ(spec.first_url, "pelikord-app://localhost/index.html");
  ASSERT_TRUE(spec.navigation_filter);
  // The filter takes its port from the shared address: 4123 is let through in the top frame, while
  // the program's own link scheme is not a page to load there.
  EXPECT_EQ(spec.navigation_filter("http://127.0.0.1:4123/", desktop::NavigationFrame::top),
            desktop::NavigationDecision::allow);
  EXPECT_EQ(spec.navigation_filter("pelikord://open", desktop::NavigationFrame::top),
            desktop::NavigationDecision::block);
  ASSERT_TRUE(spec.on_event);

  // Only the exact name "light" gives the light background. "Light" with a capital and the empty
  // name start dark, as "dark" and "auto" do.
  for (const char* theme : {"dark", "", "auto", "Light"}) {
    o.theme = theme;
    EXPECT_EQ(RecordingMainWindow::hex(main_window_spec(o, false).background), "0D0E11FF") << theme;
  }
  o.isolated = true;
  EXPECT_FALSE(main_window_spec(o, false).data_folder.has_value()) << "an isolated run keeps no web view data";

  // With glass the background is fully transparent whatever the theme, and the init script puts
  // the glass class on the page.
  spec = main_window_spec(o, true);
  EXPECT_EQ(RecordingMainWindow::hex(spec.background), "00000000");
  EXPECT_TRUE(spec.transparent);
  EXPECT_EQ(spec.init_script, "document.documentElement.classList.add('app-glass');");
}

// Feeds settle_main_window directly, with no window built from a spec. The arguments hold just the
// program path, so by default the window is shown.
class SettleWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    options.layout = DataLayout(tmp.path());
    options.args = {"/usr/bin/pelikord"};
  }
  pk::testing::TempDir tmp{"pk-settle-test"};
  MainWindowOptions options;
  RecordingMainWindow window;
};

// The order is the point: theme and both backgrounds are set before "show", so the window does not
// appear in the wrong colours.
TEST_F(SettleWindow, ThemeThenShown) {
  options.theme = "light";
  EXPECT_FALSE(settle_main_window(window, options).start_hidden);
  EXPECT_EQ(window.take_calls(), (Calls{"theme light", "background F5F6F8FF", "view_background F5F6F8FF", "show"}));
}

// The first run ends without a "show" call. The file left for after the restart then overrides
// "--hidden" by its mere presence.
TEST_F(SettleWindow, HiddenAtLoginUnlessAPageIsLeftFromARestart) {
  options.args.push_back("--hidden");
  options.theme = "dark";
  EXPECT_TRUE(settle_main_window(window, options).start_hidden);
  EXPECT_EQ(window.take_calls(), (Calls{"theme dark", "background 0D0E11FF", "view_background 0D0E11FF"}));
  std::ofstream(options.layout.root() / "open-after-restart.txt") << "/app/settings";
  EXPECT_FALSE(settle_main_window(window, options).start_hidden);
  EXPECT_EQ(window.calls().back(), "show");
  // The file is removed so that the pending deep link is the only reason left to show the window.
  std::filesystem::remove(options.layout.root() / "open-after-restart.txt");
  options.deep_link_pending = true;
  EXPECT_FALSE(settle_main_window(window, options).start_hidden);
}

// "auto" follows the system, so the reported light theme picks the light backdrop. Its failure
// takes the class off the page before the theme is applied, and the background is then the opaque
// light one.
TEST_F(SettleWindow, AFailingBackdropTakesTheGlassAwayForGood) {
  options.glass = true;
  options.theme = "auto";
  window.reported_theme = WindowTheme::light;
  window.backdrop_error = "no backdrop";
  const SettledWindow settled = settle_main_window(window, options);
  EXPECT_FALSE(settled.start_hidden);
  EXPECT_EQ(window.take_calls(),
            (Calls{"backdrop light", "run_script document.documentElement.classList.remove('app-glass');",
                   "theme system", "background F5F6F8FF", "view_background F5F6F8FF", "show"}));
  EXPECT_FALSE(settled.glass);
  // Later theme changes have to use the settled flag, not the one in the options; with it, dark
  // gives an opaque background and no new backdrop attempt.
  apply_theme(&window, "dark", settled.glass);
  EXPECT_EQ(window.take_calls(), (Calls{"theme dark", "background 0D0E11FF", "view_background 0D0E11FF"}));
}

// No script runs, as the class stays on the page. "backdrop dark" appears twice: once from
// settle_main_window itself, once from apply_theme, which sets it again while glass is on.
TEST_F(SettleWindow, AWorkingBackdropKeepsTheWindowTransparent) {
  options.glass = true;
  options.theme = "dark";
  const SettledWindow settled = settle_main_window(window, options);
  EXPECT_FALSE(settled.start_hidden);
  EXPECT_EQ(window.take_calls(), (Calls{"backdrop dark", "theme dark", "background 00000000",
                                        "view_background 00000000", "backdrop dark", "show"}));
  EXPECT_TRUE(settled.glass);
}

}  // namespace
}  // namespace pk::shell
