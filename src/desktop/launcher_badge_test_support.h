// For tests of the launcher badge: a listener on a session-bus connection of its own, as a dock
// would listen, that writes down every com.canonical.Unity.LauncherEntry.Update signal as
// "<app uri> <properties as GVariant text>". Run the main loop to receive. Test code only.
#pragma once

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pk::desktop::testing {

class LauncherListener {
 public:
  LauncherListener() {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address != nullptr)
      connection_ = g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
    g_free(address);
    if (connection_ == nullptr) {
      ADD_FAILURE() << "no session bus: " << (error != nullptr ? error->message : "?");
      if (error != nullptr) g_error_free(error);
      return;
    }
    id_ = g_dbus_connection_signal_subscribe(connection_, nullptr, "com.canonical.Unity.LauncherEntry", "Update",
                                             nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_update, this, nullptr);
    // A round trip: the bus has the match rule before anyone sends.
    GVariant* ping = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                 "org.freedesktop.DBus", "GetId", nullptr, nullptr,
                                                 G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (ping != nullptr) g_variant_unref(ping);
  }
  ~LauncherListener() {
    if (connection_ == nullptr) return;
    g_dbus_connection_signal_unsubscribe(connection_, id_);
    g_object_unref(connection_);
  }
  LauncherListener(const LauncherListener&) = delete;
  LauncherListener& operator=(const LauncherListener&) = delete;

  std::vector<std::string> heard;

 private:
  static void on_update(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                        gpointer self) {
    const gchar* uri = nullptr;
    GVariant* props = nullptr;
    g_variant_get(params, "(&s@a{sv})", &uri, &props);
    gchar* text = g_variant_print(props, TRUE);
    static_cast<LauncherListener*>(self)->heard.push_back(std::string(uri) + " " + text);
    g_free(text);
    g_variant_unref(props);
  }

  GDBusConnection* connection_ = nullptr;
  guint id_ = 0;
};

}  // namespace pk::desktop::testing
