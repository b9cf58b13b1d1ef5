// The command table behind the real page bridge and permission authority, in a web view.
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include "app/page_commands.h"
#include "config/assets.h"
#include "config/permissions.h"
#include "core/i18n.h"
#include "desktop/application.h"
#include "desktop/dialogs_test_support.h"
#include "desktop/page_bridge.h"
#include "platform/testing/fake_xdg_open.h"
#include "platform/file_manager.h"
#include "platform/testing/fake_file_manager.h"
#include "shell/shell_test_support.h"

namespace pk::app {
namespace {

using desktop::testing::call_async_js;
using desktop::testing::LoopbackPages;
using desktop::testing::open_file_dialogs;
using desktop::testing::wait_until;

// Runs the command table through a real web view. The capability is granted for the port of
// backend_pages alone, so the page a test loads decides whether its calls reach dispatch_command.
// Tests call load() first, then invoke() to wait for an answer, or start() and result() to follow
// calls that stay open.
class CommandsInAPage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)); }

  void SetUp() override {
    set_language("ru");
    backend_pages.put("/", {"<!doctype html><title>back end</title>"});
    other_pages.put("/", {"<!doctype html><title>other</title>"});
    auto authority = std::make_shared<config::PermissionAuthority>(config::all_manifests());
    ASSERT_TRUE(authority->add_capability(config::bridge_capability(backend_pages.port())).has_value());
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    view = WEBKIT_WEB_VIEW(webkit_web_view_new());
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    desktop::PageBridgeConfig cfg;
    cfg.window_label = "main";
    cfg.local_scheme = std::string(config::kAssetScheme);
    cfg.local_host = std::string(config::kAssetHost);
    cfg.authority = authority;
    // Captures this and reads s.core at each call; TearDown destroys the window, with the view in
    // it, while s still exists.
    cfg.handler = [this](const desktop::BridgeCall& call, const desktop::BridgeReply& reply) {
      return dispatch_command(call, reply, s.core);
    };
    desktop::attach_page_bridge(view, std::move(cfg));
    gtk_widget_show_all(window);
  }
  void TearDown() override {
    // A pick command keeps its worker until its dialog is answered, so dialogs left over from a
    // test that stopped early are cancelled here.
    desktop::testing::cancel_file_dialogs();
    gtk_widget_destroy(window);
  }

  // Connects before asking for the page so that the finish cannot be missed. WebKit reports the
  // finish after a failed load too, so returning normally means only that loading ended.
  void load(const std::string& url) {
    bool done = false;
    const gulong id = g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer d) {
                                         if (e == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(d) = true;
                                       }),
                                       &done);
    webkit_web_view_load_uri(view, url.c_str());
    // A loaded machine may take long for the first page of a new web process.
    ASSERT_TRUE(wait_until([&] { return done; }, std::chrono::seconds(60))) << url;
    g_signal_handler_disconnect(view, id);
  }
  // invoke() in the page: "ok <JSON>" or "err <text>".
  std::string invoke(const std::string& command, const std::string& args = "{}") {
    // Both texts are pasted into the script unescaped: command must hold no single quote, and args
    // is a JavaScript object literal, so member names need no quotes.
    const std::string r = call_async_js(view, "try { return 'ok ' + JSON.stringify(await window.pelikord.invoke('" +
                                                  command + "', " + args + ")); } catch (e) { return 'err ' + e; }");
    // The script's string arrives as JSON text. Parsing removes that outer quoting only: a null
    // answer becomes "ok null", and a string answer keeps its own quotes.
    return nlohmann::json::parse(r).get<std::string>();
  }
  // Starts a call without waiting; its result lands in window.results[key].
  void start(const std::string& key, const std::string& command, const std::string& args = "{}") {
    // The script returns 0 without awaiting the promise, whose outcome is stored in the page
    // later. The results live in window, so loading another page drops them.
    call_async_js(view, "window.results = window.results || {}; window.pelikord.invoke('" + command + "', " + args +
                            ").then((v) => { window.results['" + key + "'] = 'ok ' + JSON.stringify(v); }, "
                            "(e) => { window.results['" + key + "'] = 'err ' + e; }); return 0;");
  }
  std::optional<std::string> result(const std::string& key) {
    const auto r = nlohmann::json::parse(call_async_js(view, "return (window.results || {})['" + key + "'] ?? null;"));
    if (r.is_null()) return std::nullopt;
    return r.get<std::string>();
  }

  // Declared before s, which takes its address, and so destroyed after it.
  desktop::Application app{std::vector<std::string>{"pk"}};
  shell::testing::ShellSandbox s{default_prefs(), &app};
  LoopbackPages backend_pages, other_pages;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
};

TEST_F(CommandsInAPage, APageOnAnotherLoopbackPortGetsTheAclTextForEveryCommand) {
  platform::FakeXdgOpen xdg_open;
  load(other_pages.url("/"));
  // The members fit several commands at once, so a call that got past the check would have
  // something to act on; the empty lists below show that none did.
  for (const auto& command : config::own_commands())
    EXPECT_EQ(invoke(command, "{ key: 'dockBadge', value: false, path: '/tmp', url: 'https://example.com/', "
                              "name: 'a', content: 'BEGIN:VCALENDAR\\r\\nEND:VCALENDAR', kind: 'mail' }"),
              "err Command " + command + " not allowed by ACL");
  EXPECT_TRUE(s.log_lines().empty());
  EXPECT_TRUE(open_file_dialogs().empty());
  EXPECT_TRUE(xdg_open.calls().empty());

  // The same calls from the back end's port pass the check (all but the two that would open a
  // dialog or restart the test).
  load(backend_pages.url("/"));
  for (const auto& command : config::own_commands())
    if (command != "pick_folder" && command != "restart_app") {
      // Other errors are accepted: set_pref, for one, is rejected for its missing value. Only the
      // permission text must be absent.
      EXPECT_EQ(invoke(command, "{ key: 'x' }").find("not allowed by ACL"), std::string::npos) << command;
    }
}

TEST_F(CommandsInAPage, DialogsOpenWithoutBlockingThePageAndAnswerTheChoiceOrNull) {
  pk::testing::TempDir tmp("pk-command-dialogs");
  pk::testing::write_text(tmp.path() / "box.eml", "x");
  load(backend_pages.url("/"));

  // The kind is matched exactly: "Mail" is refused before a dialog opens, while "mail" below opens
  // one.
  EXPECT_EQ(invoke("pick_file", "{ kind: 'Mail' }"), "err Не получилось открыть папку");
  EXPECT_TRUE(open_file_dialogs().empty());

  start("mail", "pick_file", "{ kind: 'mail' }");
  ASSERT_TRUE(wait_until([] { return open_file_dialogs().size() == 1; }));
  EXPECT_EQ(desktop::testing::filter_names(open_file_dialogs().front()), std::vector<std::string>{"mbox, eml"});
  ASSERT_TRUE(desktop::testing::choose_in_dialog(open_file_dialogs().front(), tmp.path() / "box.eml"));
  ASSERT_TRUE(wait_until([&] { return result("mail").has_value(); }));
  EXPECT_EQ(result("mail"), "ok " + nlohmann::json((tmp.path() / "box.eml").string()).dump());

  const std::vector<std::string> keys{"first", "second", "third", "fourth"};
  for (const std::string& key : keys) start(key, "pick_folder");
  ASSERT_TRUE(wait_until([] { return open_file_dialogs().size() == 4; }));
  // The page keeps answering while they are open, and the task commands still run: the dialogs
  // hold no worker of the task pool.
  EXPECT_EQ(invoke("app_info").rfind("ok {\"version\"", 0), 0u);
  start("check", "check_update");
  // Either outcome counts, an error too; what matters is that the answer arrives while the four
  // dialogs are still open.
  EXPECT_TRUE(wait_until([&] { return result("check").has_value(); })) << "check_update waited for the dialogs";
  EXPECT_EQ(result("first"), std::nullopt);
  desktop::testing::cancel_file_dialogs();
  for (const std::string& key : keys) {
    ASSERT_TRUE(wait_until([&] { return result(key).has_value(); })) << key;
    EXPECT_EQ(result(key), "ok null") << key;
  }
}

TEST_F(CommandsInAPage, OpenDataDirHandsTheFolderToTheFileManagerOnTheBus) {
  platform::FakeXdgOpen xdg_open;
  platform::testing::FakeFileManager manager;
  // The fake must own its bus name, and the watch must have noticed it, before the command runs;
  // the empty launcher list at the end shows that the bus was used.
  ASSERT_TRUE(manager.wait_until_owned());
  platform::watch_file_manager();
  ASSERT_TRUE(wait_until([] { return platform::file_manager_available(); }));
  load(backend_pages.url("/"));
  EXPECT_EQ(invoke("open_data_dir"), "ok null");
  ASSERT_TRUE(manager.wait_for_calls(1));
  EXPECT_EQ(manager.calls(), (std::vector<std::vector<std::string>>{{"file://" + s.data_dir.string()}}));
  EXPECT_TRUE(xdg_open.calls().empty());
}

}  // namespace
}  // namespace pk::app
