// The launcher badge on a private session bus: a listener sees each Update signal.
#include "desktop/launcher_badge.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/gui_test_support.h"

namespace pk::desktop {
namespace {

struct Heard {
  std::vector<std::string> signals;  // "<uri> <properties as text>"
};

void on_update(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
               gpointer data) {
  const gchar* uri = nullptr;
  GVariant* props = nullptr;
  g_variant_get(params, "(&s@a{sv})", &uri, &props);
  gchar* text = g_variant_print(props, TRUE);
  static_cast<Heard*>(data)->signals.push_back(std::string(uri) + " " + text);
  g_free(text);
  g_variant_unref(props);
}

TEST(LauncherBadge, CountAndClearAsUpdateSignalsForTheDesktopEntry) {
  EXPECT_EQ(launcher_app_uri("app.pelikord.desktop"), "application://app.pelikord.desktop.desktop");

  // A connection of its own, as a dock would listen.
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  ASSERT_NE(address, nullptr) << (error ? error->message : "");
  GDBusConnection* listener = g_dbus_connection_new_for_address_sync(
      address, static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  ASSERT_NE(listener, nullptr) << (error ? error->message : "");
  Heard heard;
  const guint id = g_dbus_connection_signal_subscribe(listener, nullptr, "com.canonical.Unity.LauncherEntry",
                                                      "Update", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                      on_update, &heard, nullptr);
  // The subscription reaches the bus before the first signal is sent.
  g_dbus_connection_flush_sync(listener, nullptr, nullptr);
  GVariant* ping = g_dbus_connection_call_sync(listener, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                               "org.freedesktop.DBus", "GetId", nullptr, nullptr,
                                               G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (ping != nullptr) g_variant_unref(ping);

  auto badge = make_launcher_badge("app.pelikord.desktop");
  badge->set_count(2);
  badge->set_count(std::nullopt);
  ASSERT_TRUE(testing::wait_until([&] { return heard.signals.size() == 2; }));
  EXPECT_EQ(heard.signals[0], "application://app.pelikord.desktop.desktop {'count': <int64 2>, 'count-visible': <true>}");
  EXPECT_EQ(heard.signals[1], "application://app.pelikord.desktop.desktop {'count-visible': <false>}");

  g_dbus_connection_signal_unsubscribe(listener, id);
  g_object_unref(listener);
}

}  // namespace
}  // namespace pk::desktop
