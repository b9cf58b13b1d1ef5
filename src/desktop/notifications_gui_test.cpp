// The GDBus notifier against stand-in notification servers (testing/fake_notification_server.py)
// on the test's private session bus: what Notify carries, and which signals count as actions.
#include "desktop/notifications.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "desktop/gui_test_support.h"
#include "platform/testing/test_paths.h"

namespace pk::desktop {
namespace {

using testing::wait_until;
using Heard = std::vector<std::pair<std::string, std::optional<NotificationExtra>>>;

// Runs what the main loop has waiting, the signals that arrived so far among it.
void serve_pending() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

GDBusConnection* session_bus() { return g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr); }

std::string name_owner(const std::string& name) {
  GVariant* reply = g_dbus_connection_call_sync(session_bus(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetNameOwner", g_variant_new("(s)", name.c_str()),
                                                G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (reply == nullptr) return {};
  const gchar* owner = nullptr;
  g_variant_get(reply, "(&s)", &owner);
  std::string out = owner;
  g_variant_unref(reply);
  return out;
}

// One stand-in server; it owns the notification name (taking it over from an earlier one) once
// the constructor returns.
class FakeServer {
 public:
  FakeServer(std::string tag, const char* mode) : control_("pk.test.Fake" + tag) {
    const std::string script = pk::testing::fake_notification_server().string();
    const gchar* argv[] = {"/usr/bin/python3", script.c_str(), tag.c_str(), mode, nullptr};
    GError* error = nullptr;
    process_ = g_subprocess_newv(argv, G_SUBPROCESS_FLAGS_NONE, &error);
    if (process_ == nullptr) {
      ADD_FAILURE() << "the fake server did not start: " << (error != nullptr ? error->message : "?");
      if (error != nullptr) g_error_free(error);
      return;
    }
    EXPECT_TRUE(wait_until([&] {
      unique_ = name_owner(control_);
      return !unique_.empty() && name_owner("org.freedesktop.Notifications") == unique_;
    }));
    // The bus's news of the new owner came before the last answer: let the main loop serve it.
    serve_pending();
  }
  ~FakeServer() {
    if (process_ == nullptr) return;
    g_subprocess_force_exit(process_);
    g_subprocess_wait(process_, nullptr, nullptr);
    g_object_unref(process_);
  }
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  nlohmann::json calls() { return nlohmann::json::parse(control_string("Calls")); }
  std::uint32_t capability_asks() {
    GVariant* reply = control("CapabilityAsks", nullptr, "(u)");
    std::uint32_t n = 0;
    if (reply != nullptr) {
      g_variant_get(reply, "(u)", &n);
      g_variant_unref(reply);
    }
    return n;
  }
  // The server sends the signal to every client; this process has served it when this returns
  // (the server answers after sending it, so it arrives before the answer).
  void emit(const char* member, std::uint32_t id, const char* key = "") {
    if (GVariant* reply = control("Emit", g_variant_new("(sus)", member, id, key), nullptr)) g_variant_unref(reply);
    serve_pending();
  }

 private:
  GVariant* control(const char* method, GVariant* args, const char* type) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(session_bus(), control_.c_str(), "/pk/test", "pk.test.Control",
                                                  method, args, type != nullptr ? G_VARIANT_TYPE(type) : nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (reply == nullptr) {
      ADD_FAILURE() << method << ": " << (error != nullptr ? error->message : "?");
      if (error != nullptr) g_error_free(error);
    }
    return reply;
  }
  std::string control_string(const char* method) {
    GVariant* reply = control(method, nullptr, "(s)");
    if (reply == nullptr) return "[]";
    const gchar* s = nullptr;
    g_variant_get(reply, "(&s)", &s);
    std::string out = s;
    g_variant_unref(reply);
    return out;
  }

  std::string control_;
  std::string unique_;
  GSubprocess* process_ = nullptr;
};

// A signal as any other client on the bus can send it, from a connection of its own; the bus has
// routed it when this returns.
void forge(const char* member, GVariant* args) {
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  GDBusConnection* other = g_dbus_connection_new_for_address_sync(
      address, static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  g_free(address);
  ASSERT_NE(other, nullptr);
  g_dbus_connection_emit_signal(other, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                member, args, nullptr);
  // A call on the same connection is answered only after the bus has taken the signal.
  GVariant* id = g_dbus_connection_call_sync(other, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                             "org.freedesktop.DBus", "GetId", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                             5000, nullptr, nullptr);
  if (id != nullptr) g_variant_unref(id);
  g_dbus_connection_close_sync(other, nullptr, nullptr);
  g_object_unref(other);
}

class GdbusNotifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    notifier = make_gdbus_notifier({.app_name = "Pelikord",
                                    .desktop_entry = "app.test.desktop",
                                    .app_icon = "app.test.icon",
                                    .default_action_label = [] { return std::string("Open it"); }});
    notifier->add_action_listener([this](const std::string& action, const std::optional<NotificationExtra>& extra) {
      heard.emplace_back(action, extra);
    });
  }
  // Runs the main loop until n actions were heard in all.
  bool heard_count(std::size_t n) {
    return wait_until([&] { return heard.size() >= n; }) && heard.size() == n;
  }

  std::shared_ptr<Notifier> notifier;
  Heard heard;
};

TEST_F(GdbusNotifierTest, WithoutAServerTheShowFailsWithTheBusError) {
  ASSERT_EQ(name_owner("org.freedesktop.Notifications"), "");
  const auto shown = notifier->show("t", "b", {});
  ASSERT_FALSE(shown);
  EXPECT_NE(shown.error().find("org.freedesktop"), std::string::npos) << shown.error();
}

TEST_F(GdbusNotifierTest, NotifyCarriesTheTextsTheClickActionAndTheHint) {
  FakeServer server("a", "markup");
  ASSERT_TRUE(notifier->show("Title <b>", "a <b> & c", {{"url", "/r1"}}));
  ASSERT_TRUE(notifier->show("", "", {{"url", "/r2"}}));
  const nlohmann::json calls = server.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], nlohmann::json({{"app", "Pelikord"},
                                      {"replaces", 0},
                                      {"icon", "app.test.icon"},
                                      {"summary", "Title <b>"},
                                      {"body", "a &lt;b&gt; &amp; c"},
                                      {"actions", {"default", "Open it"}},
                                      {"hints", {{"desktop-entry", "app.test.desktop"}}},
                                      {"timeout", -1}}));
  EXPECT_EQ(calls[1]["summary"], "");
  EXPECT_EQ(calls[1]["body"], "");
  EXPECT_EQ(server.capability_asks(), 1u) << "asked once per owner";
}

// Where the named icon is not installed, the icon file goes in its place, asked for at each show.
TEST_F(GdbusNotifierTest, AnIconFileTakesThePlaceOfTheNameAsAFileUri) {
  FakeServer server("a", "markup");
  std::optional<std::filesystem::path> file = "/run/user/1000/pelikord-icons/app icon.png";
  auto with_file = make_gdbus_notifier({.app_name = "Pelikord",
                                        .desktop_entry = "app.test.desktop",
                                        .app_icon = "app.test.icon",
                                        .app_icon_file = [&] { return file; }});
  ASSERT_TRUE(with_file->show("one", "", {}));
  file.reset();  // installed meanwhile
  ASSERT_TRUE(with_file->show("two", "", {}));
  const nlohmann::json calls = server.calls();
  ASSERT_EQ(calls.size(), 2u);
  const std::string uri = "file:///run/user/1000/pelikord-icons/app%20icon.png";
  EXPECT_EQ(calls[0]["icon"], uri);
  EXPECT_EQ(calls[0]["hints"], nlohmann::json({{"desktop-entry", "app.test.desktop"}, {"image-path", uri}}));
  EXPECT_EQ(calls[1]["icon"], "app.test.icon");
  EXPECT_EQ(calls[1]["hints"], nlohmann::json({{"desktop-entry", "app.test.desktop"}}));
}

TEST_F(GdbusNotifierTest, OnlyTheOwnerSpeaksAndOnlyForItsOwnIds) {
  FakeServer server("a", "markup");
  ASSERT_TRUE(notifier->show("one", "", {{"url", "/r1"}}));  // id 1
  ASSERT_TRUE(notifier->show("two", "", {{"url", "/r2"}}));  // id 2
  forge("ActionInvoked", g_variant_new("(us)", 1u, "default"));  // another client, a real id
  server.emit("ActionInvoked", 77, "default");                   // an id this process never got
  server.emit("ActionInvoked", 1, "default");
  server.emit("ActionInvoked", 2, "snooze");
  ASSERT_TRUE(heard_count(2));
  EXPECT_EQ(heard[0], (Heard::value_type{"tap", NotificationExtra{{"url", "/r1"}}}));
  EXPECT_EQ(heard[1], (Heard::value_type{"snooze", NotificationExtra{{"url", "/r2"}}}));

  server.emit("NotificationClosed", 1);
  server.emit("ActionInvoked", 1, "default");  // closed: forgotten
  server.emit("ActionInvoked", 2, "default");
  ASSERT_TRUE(heard_count(3));
  EXPECT_EQ(heard[2].second, (NotificationExtra{{"url", "/r2"}}));
}

TEST_F(GdbusNotifierTest, ANewOwnerForgetsTheIdsAndIsAskedForItsCapabilities) {
  FakeServer first("a", "markup");
  ASSERT_TRUE(notifier->show("one", "x & y", {{"url", "/old"}}));  // id 1 of the first server
  FakeServer second("b", "plain");                                  // takes the name over
  first.emit("ActionInvoked", 1, "default");   // no longer the owner
  second.emit("ActionInvoked", 1, "default");  // the same number, never given by this server
  ASSERT_TRUE(notifier->show("new", "x & y", {{"url", "/new"}}));  // id 1 of the second server
  second.emit("ActionInvoked", 1, "default");
  ASSERT_TRUE(heard_count(1));
  EXPECT_EQ(heard[0], (Heard::value_type{"tap", NotificationExtra{{"url", "/new"}}}));
  EXPECT_EQ(second.capability_asks(), 1u);
  EXPECT_EQ(second.calls().at(0)["body"], "x & y") << "this server shows bodies as plain text";
}

}  // namespace
}  // namespace pk::desktop
