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

#include "desktop/toolkit.h"

namespace pk::desktop {
namespace {

// A loopback HTTP server that answers every GET with the page stored for its path.
class PageServer {
 public:
  explicit PageServer(std::map<std::string, std::string> pages) : pages_(std::move(pages)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~PageServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  void serve() {
    while (!stop_) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) break;
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      const auto sp1 = req.find(' '), sp2 = req.find(' ', sp1 + 1);
      std::string path = sp1 == std::string::npos ? "/" : req.substr(sp1 + 1, sp2 - sp1 - 1);
      if (auto q = path.find('?'); q != std::string::npos) path.resize(q);
      const auto it = pages_.find(path);
      const std::string body = it == pages_.end() ? "" : it->second;
      const std::string head = std::string(it == pages_.end() ? "HTTP/1.0 404 Not Found" : "HTTP/1.0 200 OK") +
                               "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
      const std::string all = head + body;
      ssize_t w = ::write(c, all.data(), all.size());
      (void)w;
      ::close(c);
    }
  }
  std::map<std::string, std::string> pages_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

bool wait_until(const std::function<bool()>& done, int ms = 10000) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    pump_main_loop_for_ms(5);
  }
  return true;
}

class PageBridgeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(init_toolkit()); }

  void SetUp() override {
    other_ = std::make_unique<PageServer>(std::map<std::string, std::string>{
        {"/page", "<!doctype html><title>other</title>"},
        {"/frame", R"(<!doctype html><script>
          const r = { api: typeof window.pelikord, handler: !!(window.webkit && window.webkit.messageHandlers &&
                      window.webkit.messageHandlers.pelikordBridge), replied: false };
          window.addEventListener('pelikord:reply', () => { r.replied = true; });
          window.dispatchEvent(new CustomEvent('pelikord:call',
            { detail: JSON.stringify({ id: 1, command: 'app_info', args: {} }) }));
          setTimeout(() => parent.postMessage(JSON.stringify(r), '*'), 300);
        </script>)"}});
    granted_ = std::make_unique<PageServer>(std::map<std::string, std::string>{
        {"/app/settings", "<!doctype html><title>settings</title>"},
        {"/framed", "<!doctype html><script>window.frameReports = [];"
                    "addEventListener('message', (e) => window.frameReports.push(e.data));</script>"
                    "<iframe src='" + other_->url("/frame") + "'></iframe><iframe src='/frame'></iframe>"},
        {"/frame", "<!doctype html><script>parent.postMessage(JSON.stringify({ api: typeof window.pelikord }), '*');"
                   "</script>"}});

    auto authority = std::make_shared<config::PermissionAuthority>(config::all_manifests());
    ASSERT_TRUE(authority->add_capability(config::bridge_capability(granted_->port())).has_value());

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    view_ = WEBKIT_WEB_VIEW(webkit_web_view_new());
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    PageBridgeConfig cfg;
    cfg.window_label = "main";
    cfg.local_scheme = "pelikord-app";
    cfg.local_host = "localhost";
    cfg.authority = authority;
    cfg.toggle_maximize = [this] { ++maximize_toggles_; };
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
    attach_page_bridge(view_, std::move(cfg));
    gtk_widget_show_all(window_);
  }

  void TearDown() override {
    gtk_widget_destroy(window_);
    pump_main_loop_for_ms(20);
  }

  void load(const std::string& url) {
    bool done = false;
    const gulong id = g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer d) {
                                         if (e == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(d) = true;
                                       }),
                                       &done);
    webkit_web_view_load_uri(view_, url.c_str());
    ASSERT_TRUE(wait_until([&] { return done; })) << url;
    g_signal_handler_disconnect(view_, id);
  }

  // Runs an async function body in the page and gives back its JSON result, or "error: <message>".
  std::string run(const std::string& body) {
    struct Out {
      bool done = false;
      std::string text;
    } out;
    webkit_web_view_call_async_javascript_function(
        view_, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        +[](GObject* src, GAsyncResult* res, gpointer d) {
          auto* o = static_cast<Out*>(d);
          GError* err = nullptr;
          JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
          if (v == nullptr) {
            o->text = std::string("error: ") + err->message;
            g_error_free(err);
          } else {
            char* j = jsc_value_to_json(v, 0);
            o->text = j != nullptr ? j : "undefined";
            g_free(j);
            g_object_unref(v);
          }
          o->done = true;
        },
        &out);
    EXPECT_TRUE(wait_until([&] { return out.done; }));
    return out.text;
  }

  // invoke() in the page: "ok <JSON>" or "err <type of the rejection> <text>".
  std::string invoke(const std::string& command, const std::string& args = "{}") {
    const std::string r = run("try { return 'ok ' + JSON.stringify(await window.pelikord.invoke('" + command +
                              "', " + args + ")); } catch (e) { return 'err ' + typeof e + ' ' + e; }");
    return nlohmann::json::parse(r).get<std::string>();
  }

  std::unique_ptr<PageServer> other_, granted_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  int calls_ = 0;
  int maximize_toggles_ = 0;
  std::string last_url_;
};

TEST_F(PageBridgeTest, GrantedPageGetsResultsAndErrorTexts) {
  load(granted_->url("/app/settings?tab=1"));
  EXPECT_EQ(invoke("app_info", "{ a: [1, 'ж'] }"), R"(ok {"echo":{"a":[1,"ж"]},"version":"0.10.0"})");
  EXPECT_EQ(last_url_, granted_->url("/app/settings?tab=1"));
  EXPECT_EQ(invoke("set_pref", "{ key: 'x', value: null }"), R"(err string Неизвестная настройка)");
  EXPECT_EQ(invoke("check_update"), R"(ok 42)");
  EXPECT_EQ(invoke("resources"), R"(err string the command ended without an answer)");
  EXPECT_EQ(invoke("restart_app"), R"(err string Command restart_app not found)");
  EXPECT_EQ(invoke("pick_backup"), R"(err string Command pick_backup not allowed by ACL)");
  EXPECT_EQ(invoke("app_info", "'not an object'").rfind("err string invalid args", 0), 0u);
  EXPECT_EQ(invoke("core:window|internal_toggle_maximize"), R"(ok null)");
  EXPECT_EQ(run("return await window.pelikord.window.toggleMaximize();"), "null");
  EXPECT_EQ(maximize_toggles_, 2);
}

TEST_F(PageBridgeTest, AnotherPortIsRefusedBeforeTheHandler) {
  load(other_->url("/page"));
  EXPECT_EQ(invoke("app_info"), R"(err string Command app_info not allowed by ACL)");
  EXPECT_EQ(invoke("core:event|listen", "{ event: 'x', handler: 1 }"),
            R"(err string Command core:event|listen not allowed by ACL)");
  EXPECT_EQ(calls_, 0);
}

TEST_F(PageBridgeTest, FramesGetNoBridgeAndCannotCall) {
  load(granted_->url("/framed"));
  ASSERT_TRUE(wait_until([&] { return run("return window.frameReports.length;") == "2"; }));
  pump_main_loop_for_ms(400);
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
  EXPECT_EQ(run("window.got = []; window.stop = await window.pelikord.listen('update-available', "
                "(p) => window.got.push(p)); return typeof window.stop;"),
            "\"function\"");
  emit_page_event(view_, "update-available", {{"version", "0.11.0"}});
  emit_page_event(view_, "something-else", 1);
  ASSERT_TRUE(wait_until([&] { return run("return window.got.length;") == "1"; }));
  EXPECT_EQ(run("return window.got;"), R"([{"version":"0.11.0"}])");
  EXPECT_EQ(run("await window.stop(); return 'stopped';"), "\"stopped\"");
  emit_page_event(view_, "update-available", 2);
  pump_main_loop_for_ms(200);
  EXPECT_EQ(run("return window.got.length;"), "1");
  EXPECT_EQ(run("try { await window.pelikord.emit('update-available', 1); return 'emitted'; } catch (e) { return e; }"),
            "\"Command core:event|emit not allowed by ACL\"");
}

TEST_F(PageBridgeTest, PluginObjectsExistInOrderAndAreRefused) {
  load(granted_->url("/app/settings"));
  EXPECT_EQ(run("return Object.keys(window.pelikord).slice(-5);"),
            R"(["autostart","dialog","notification","updater","windowState"])");
  EXPECT_EQ(run("try { await window.pelikord.autostart.enable(); return 'ok'; } catch (e) { return e; }"),
            "\"Command autostart|enable not allowed by ACL\"");
  EXPECT_EQ(run("try { await window.pelikord.dialog.open({}); return 'ok'; } catch (e) { return e; }"),
            "\"Command dialog|open not allowed by ACL\"");
}

TEST(CallSite, LocalPagesAndExactOrigins) {
  const auto local = call_site_for("main", "pelikord-app://localhost/index.html", "pelikord-app", "localhost");
  EXPECT_TRUE(local.local);
  const auto other_host = call_site_for("main", "pelikord-app://evil/index.html", "pelikord-app", "localhost");
  EXPECT_FALSE(other_host.local);
  EXPECT_EQ(other_host.origin, "null");
  EXPECT_EQ(call_site_for("main", "http://127.0.0.1:4123/x?y#z", "pelikord-app", "localhost").origin,
            "http://127.0.0.1:4123");
  EXPECT_EQ(split_command_name("core:window|start_dragging"),
            (std::pair<std::string, std::string>{"core:window", "start_dragging"}));
  EXPECT_EQ(split_command_name("set_pref"), (std::pair<std::string, std::string>{"__app-acl__", "set_pref"}));
}

}  // namespace
}  // namespace pk::desktop
