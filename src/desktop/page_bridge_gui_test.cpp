/*
 * Drives the page bridge from real pages in a WebKit view and checks what the page and the shell
 * each see. Two loopback servers supply the pages, and only the port of one is given a capability,
 * so the same call can be made with and without a grant. The fixture's command handler answers in
 * different ways and counts its runs, which shows whether a refused call stopped before it. One
 * test repeats the calls from the start page in a real main window, and the last checks the URL
 * and name helpers without any page.
 */
#include "desktop/page_bridge.h"

#include <arpa/inet.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "config/assets.h"
#include "desktop/gui_test_support.h"
#include "desktop/main_window.h"
#include "desktop/main_window_gtk.h"
#include "desktop/toolkit.h"

namespace pk::desktop {
namespace {

using testing::call_async_js;
using testing::LoopbackPages;
using testing::wait_until;

// Each test gets fresh servers, a fresh authority and its own window with the bridge attached;
// load, run and invoke then act on that view.
class PageBridgeTest : public ::testing::Test {
 protected:
  // Toolkit setup happens once, before any test creates a widget.
  static void SetUpTestSuite() { ASSERT_TRUE(init_toolkit()); }

  void SetUp() override {
    other_ = std::make_unique<LoopbackPages>();
    granted_ = std::make_unique<LoopbackPages>();
    other_->put("/page", {"<!doctype html><title>other</title>"});
    // The frame dispatches the call event itself, going round the page object, and listens for a
    // reply event. It reports after 300 ms, so an answer has time to show up.
    other_->put("/frame", {R"(<!doctype html><script>
          const r = { api: typeof window.pelikord, handler: !!(window.webkit && window.webkit.messageHandlers &&
                      window.webkit.messageHandlers.pelikordBridge), replied: false };
          window.addEventListener('pelikord:reply', () => { r.replied = true; });
          window.dispatchEvent(new CustomEvent('pelikord:call',
            { detail: JSON.stringify({ id: 1, command: 'app_info', args: {} }) }));
          setTimeout(() => parent.postMessage(JSON.stringify(r), '*'), 300);
        </script>)"});
    granted_->put("/app/settings", {"<!doctype html><title>settings</title>"});
    // The message listener is installed before the iframes are parsed, so no report is missed. One
    // frame comes from the other origin, the other from the page's own.
    granted_->put("/framed", {"<!doctype html><script>window.frameReports = [];"
                              "addEventListener('message', (e) => window.frameReports.push(e.data));</script>"
                              "<iframe src='" + other_->url("/frame") + "'></iframe><iframe src='/frame'></iframe>"});
    granted_->put("/frame", {"<!doctype html><script>"
                             "parent.postMessage(JSON.stringify({ api: typeof window.pelikord }), '*');</script>"});

    // Must be built before config_for_tests runs, since the config copies this shared pointer and
    // a null one would refuse every call.
    authority_ = std::make_shared<config::PermissionAuthority>(config::all_manifests());
    ASSERT_TRUE(authority_->add_capability(config::bridge_capability(granted_->port())).has_value());

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    view_ = WEBKIT_WEB_VIEW(webkit_web_view_new());
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    PageBridgeConfig cfg = config_for_tests();
    // Counts the toggles instead of maximizing the window, which makes the result independent of a
    // window manager.
    cfg.toggle_maximize = [this] { ++maximize_toggles_; };
    attach_page_bridge(view_, std::move(cfg));
    gtk_widget_show_all(window_);
  }

  PageBridgeConfig config_for_tests() {
    PageBridgeConfig cfg;
    cfg.window_label = "main";
    cfg.local_scheme = std::string(config::kAssetScheme);
    cfg.local_host = std::string(config::kAssetHost);
    cfg.authority = authority_;
    // Records the origin it is asked about and answers with a flag that a test can flip between
    // calls.
    cfg.origin_trusted = [this](const std::string& origin) {
      asked_origin_ = origin;
      return origin_trusted_;
    };
    // Each command name stands for one way to answer: at once, with an error, late from a thread,
    // not at all, or with false for an unknown command.
    cfg.handler = [this](const BridgeCall& call, const BridgeReply& reply) {
      ++calls_;
      last_url_ = call.page_url;
      if (call.command == "app_info") {
        reply.resolve({{"version", "0.10.0"}, {"echo", call.args}});
      } else if (call.command == "set_pref") {
        reply.reject("Неизвестная настройка");
      } else if (call.command == "check_update") {
        // Answered later from another thread, as a task command is.
        std::thread([reply] {
          // The thread owns a copy of the reply, which keeps the call pending after the handler
          // has returned.
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          reply.resolve(42);
          reply.reject("a second answer is ignored");
        }).detach();
      } else if (call.command == "resources") {
        // Dropped without an answer: the page still hears back.
      } else {
        return false;
      }
      return true;
    };
    return cfg;
  }

  void TearDown() override {
    // Destroying the window also ends the view. The short pump afterwards lets work already posted
    // to the main loop run, such as the release of reply objects.
    gtk_widget_destroy(window_);
    pump_main_loop_for_ms(20);
  }

  // Returns once the load has ended. The finished event also follows a failed load, so this alone
  // does not prove that the page arrived.
  void load(const std::string& url) {
    bool done = false;
    const gulong id = g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer d) {
                                         if (e == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(d) = true;
                                       }),
                                       &done);
    webkit_web_view_load_uri(view_, url.c_str());
    ASSERT_TRUE(wait_until([&] { return done; }, std::chrono::seconds(10))) << url;
    // The callback writes to a local variable, so it must be gone before this method returns.
    g_signal_handler_disconnect(view_, id);
  }

  // Runs an async function body in the page and gives back its JSON result, or "error: <message>".
  std::string run(const std::string& body) { return call_async_js(view_, body); }

  // invoke() in the page: "ok <JSON>" or "err <type of the rejection> <text>".
  std::string invoke(const std::string& command, const std::string& args = "{}") {
    // The arguments are pasted in as a JavaScript expression, so unquoted keys work; the command
    // sits in single quotes and must contain none. Catching inside the page turns a rejection into
    // an ordinary result.
    const std::string r = run("try { return 'ok ' + JSON.stringify(await window.pelikord.invoke('" + command +
                              "', " + args + ")); } catch (e) { return 'err ' + typeof e + ' ' + e; }");
    // The result is JSON text, so a string arrives with its quotes; parsing turns "ok 42" in
    // quotes into plain ok 42.
    return nlohmann::json::parse(r).get<std::string>();
  }

  std::unique_ptr<LoopbackPages> other_, granted_;
  std::shared_ptr<config::PermissionAuthority> authority_;
  GtkWidget* window_ = nullptr;
  // Owned by the window it was added to, and gone once TearDown destroys that window.
  WebKitWebView* view_ = nullptr;
  // Counts handler runs: zero after a refused call means the bridge stopped it earlier.
  int calls_ = 0;
  int maximize_toggles_ = 0;
  std::string last_url_;
  bool origin_trusted_ = true;  // what the trust check answers
  std::string asked_origin_;    // the origin it was last asked about
};

TEST_F(PageBridgeTest, GrantedPageGetsResultsAndErrorTexts) {
  load(granted_->url("/app/settings?tab=1"));
  const std::string info = invoke("app_info", "{ a: [1, 'ж'] }");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  ASSERT_EQ(info.rfind("ok ", 0), 0u) << info;
  // Both sides are parsed, so the order of the keys does not matter.
  EXPECT_EQ(nlohmann::json::parse(info.substr(3)), nlohmann::json::parse(R"({"echo":{"a":[1,"ж"]},"version":"0.10.0"})"));
  EXPECT_EQ(last_url_, granted_->url("/app/settings?tab=1"));
  EXPECT_EQ(invoke("set_pref", "{ key: 'x', value: null }"), R"(err string Неизвестная настройка)");
  // The thread's later reject must not replace the 42.
  EXPECT_EQ(invoke("check_update"), R"(ok 42)");
  // The handler returned true but kept no copy of the reply, so the text comes from the destructor
  // of the reply state.
  EXPECT_EQ(invoke("resources"), R"(err string the command ended without an answer)");
  EXPECT_EQ(invoke("restart_app"), R"(err string Command restart_app not found)");
  // Names that no permission knows are no commands: "not found", and the handler never sees them.
  EXPECT_EQ(invoke("pick_backup"), R"(err string Command pick_backup not found)");
  EXPECT_EQ(invoke("App_info"), R"(err string Command App_info not found)");
  EXPECT_EQ(invoke("app_info", "'not an object'").rfind("err string invalid args", 0), 0u);
  EXPECT_EQ(invoke("core:window|internal_toggle_maximize"), R"(ok null)");
  EXPECT_EQ(run("return await window.pelikord.window.toggleMaximize();"), "null");
  // Two toggles: one by the raw command name, one through the window object.
  EXPECT_EQ(maximize_toggles_, 2);
}

// Only the port differs from the granted server, and that is enough to make another origin. A name
// unknown to the authority is still reported as not found, not as refused.
TEST_F(PageBridgeTest, AnotherPortIsRefusedBeforeTheHandler) {
  load(other_->url("/page"));
  EXPECT_EQ(invoke("app_info"), R"(err string Command app_info not allowed by ACL)");
  EXPECT_EQ(invoke("made_up"), R"(err string Command made_up not found)");
  EXPECT_EQ(invoke("core:event|listen", "{ event: 'x', handler: 1 }"),
            R"(err string Command core:event|listen not allowed by ACL)");
  EXPECT_EQ(calls_, 0);
}

// A granted origin whose server is no longer trusted (another user took the back end's port)
// is refused like one without a grant, before the handler; trusted again, it is served.
TEST_F(PageBridgeTest, AGrantedOriginThatIsNotTrustedNowIsRefused) {
  load(granted_->url("/app/settings"));
  origin_trusted_ = false;
  EXPECT_EQ(invoke("app_info"), R"(err string Command app_info not allowed by ACL)");
  // The question carries the bare origin, without the path of the loaded page.
  EXPECT_EQ(asked_origin_, granted_->url(""));
  EXPECT_EQ(calls_, 0);
  // No reload is needed, because the origin is asked about again at every call.
  origin_trusted_ = true;
  EXPECT_EQ(invoke("app_info").rfind("ok ", 0), 0u);
  EXPECT_EQ(calls_, 1);
}

TEST_F(PageBridgeTest, FramesGetNoBridgeAndCannotCall) {
  load(granted_->url("/framed"));
  ASSERT_TRUE(wait_until([&] { return run("return window.frameReports.length;") == "2"; }));
  // Leaves time for a late call from a frame to reach the handler before the counter is read.
  pump_main_loop_for_ms(400);
  // The reports are JSON strings inside a JSON list, so their quotes appear escaped in the texts
  // expected below.
  const std::string reports = run("return window.frameReports.sort();");
  // The cross-origin frame sees neither the page object nor the handler, and its call is never
  // answered; the same-origin frame gets no page object either.
  EXPECT_NE(reports.find(R"({\"api\":\"undefined\",\"handler\":false,\"replied\":false})"), std::string::npos)
      << reports;
  EXPECT_NE(reports.find(R"({\"api\":\"undefined\"})"), std::string::npos) << reports;
  EXPECT_EQ(calls_, 0);
}

TEST_F(PageBridgeTest, EventsReachListenersUntilUnlistenAndEmitIsRefused) {
  load(granted_->url("/app/settings"));
  // The results are stored on window because each run is a function of its own and its local
  // variables would be lost.
  EXPECT_EQ(run("window.got = []; window.stop = await window.pelikord.listen('update-available', "
                "(p) => window.got.push(p)); return typeof window.stop;"),
            "\"function\"");
  emit_page_event(view_, "update-available", {{"version", "0.11.0"}});
  // Nobody listens to this name, so it must not add to the list.
  emit_page_event(view_, "something-else", 1);
  ASSERT_TRUE(wait_until([&] { return run("return window.got.length;") == "1"; }));
  EXPECT_EQ(nlohmann::json::parse(run("return window.got;")), nlohmann::json::parse(R"([{"version":"0.11.0"}])"));
  EXPECT_EQ(run("await window.stop(); return 'stopped';"), "\"stopped\"");
  emit_page_event(view_, "update-available", 2);
  // An absence cannot be waited for, so a fixed pause gives a wrong delivery time to show.
  pump_main_loop_for_ms(200);
  EXPECT_EQ(run("return window.got.length;"), "1");
  // The rejection is the authority's refusal, so the call ends before the framework commands are
  // looked at.
  EXPECT_EQ(run("try { await window.pelikord.emit('update-available', 1); return 'emitted'; } catch (e) { return e; }"),
            "\"Command core:event|emit not allowed by ACL\"");
}

TEST_F(PageBridgeTest, PluginObjectsExistInOrderAndAreRefused) {
  load(granted_->url("/app/settings"));
  EXPECT_EQ(run("return Object.keys(window.pelikord).slice(-5);"),
            R"(["autostart","dialog","notification","updater","windowState"])");
  // The wrapper's call goes out as "autostart|enable" and passes through the same permission check
  // as a direct invoke.
  EXPECT_EQ(run("try { await window.pelikord.autostart.enable(); return 'ok'; } catch (e) { return e; }"),
            "\"Command autostart|enable not allowed by ACL\"");
  EXPECT_EQ(run("try { await window.pelikord.dialog.open({}); return 'ok'; } catch (e) { return e; }"),
            "\"Command dialog|open not allowed by ACL\"");
}

TEST_F(PageBridgeTest, TheStartPageInTheMainWindowHasTheSameGrants) {
  MainWindowSpec spec;
  spec.title = "Pelikord";
  spec.width = 640;
  spec.height = 480;
  spec.first_url = std::string(config::kStartPageUrl);
  // Attaching in this hook puts the scripts in place before the first document starts, which is
  // when they are injected.
  spec.before_first_page = [this](MainWindow& w) { attach_page_bridge(w, config_for_tests()); };
  auto built = build_main_window(std::move(spec));
  ASSERT_TRUE(built.has_value()) << built.error();
  WebKitWebView* view = web_view_of(**built);
  ASSERT_NE(view, nullptr);
  // Waits for a function the start page defines, a sign that its own scripts have run.
  ASSERT_TRUE(wait_until([&] { return call_async_js(view, "return typeof window.pkStage;") == "\"function\""; }));
  EXPECT_EQ(nlohmann::json::parse(call_async_js(view, "return await window.pelikord.invoke('app_info', {});")),
            nlohmann::json::parse(R"({"echo":{},"version":"0.10.0"})"));
  // The fixture's own view makes no calls here, so this one came from the main window through the
  // shared handler.
  EXPECT_EQ(calls_, 1);
  EXPECT_EQ(last_url_, std::string(config::kStartPageUrl));
  EXPECT_EQ(call_async_js(view, "window.got = []; await window.pelikord.listen('update-available', "
                                "(p) => window.got.push(p)); return 1;"),
            "1");
  (*built)->emit_page_event("update-available", "0.11.0");
  // Delivery to the page is asynchronous, so the list is polled.
  EXPECT_TRUE(wait_until([&] { return call_async_js(view, "return window.got;") == R"(["0.11.0"])"; }));
}

TEST(CallSite, LocalPagesAndExactOrigins) {
  const auto local = call_site_for("main", "pelikord-app://localhost/index.html", "pelikord-app", "localhost");
  EXPECT_TRUE(local.local);
  // The scheme matches but the host does not, so the page is not local; its origin is "null",
  // which the message handler refuses.
  const auto other_host = call_site_for("main", "pelikord-app://evil/index.html", "pelikord-app", "localhost");
  EXPECT_FALSE(other_host.local);
  EXPECT_EQ(other_host.origin, "null");
  EXPECT_EQ(call_site_for("main", "http://127.0.0.1:4123/x?y#z", "pelikord-app", "localhost").origin,
            "http://127.0.0.1:4123");
  EXPECT_EQ(split_command_name("core:window|start_dragging"),
            (std::pair<std::string, std::string>{"core:window", "start_dragging"}));
  // A name without a bar falls into the family of the shell's own commands, spelled out here to
  // pin its value.
  EXPECT_EQ(split_command_name("set_pref"), (std::pair<std::string, std::string>{"__app-acl__", "set_pref"}));
}

}  // namespace
}  // namespace pk::desktop
