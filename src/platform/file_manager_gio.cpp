#include <gio/gio.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/file_manager.h"
#include "platform/system_thread.h"

namespace pk::platform {

namespace {

constexpr const char* kName = "org.freedesktop.FileManager1";
constexpr const char* kPath = "/org/freedesktop/FileManager1";
constexpr int kCallTimeoutMs = 5000;

struct Watch {
  std::atomic<bool> owned{false};
  // Set once, by the watch's thread before it starts watching; never released.
  std::atomic<GDBusConnection*> connection{nullptr};
};

Watch& watch() {
  static Watch w;
  return w;
}

void on_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer) { watch().owned.store(true); }
void on_vanished(GDBusConnection*, const gchar*, gpointer) { watch().owned.store(false); }

// The watch's thread: a main context of its own, so the answers arrive whatever the main thread does.
void run_watch(GDBusConnection* connection) {
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  g_bus_watch_name_on_connection(connection, kName, G_BUS_NAME_WATCHER_FLAGS_NONE, on_appeared, on_vanished,
                                 nullptr, nullptr);
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  g_main_loop_run(loop);
}

// A connection of its own, so the toolkit's shared one and its closing are no concern here; nullptr
// when the session bus cannot be reached.
GDBusConnection* connect_to_session_bus() {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (address == nullptr) {
    g_clear_error(&error);
    return nullptr;
  }
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address, static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (connection == nullptr) {
    g_clear_error(&error);
    return nullptr;
  }
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  return connection;
}

}  // namespace

// The connection is made on the watch's thread too: the caller (the start, on the main thread)
// does not wait for the bus.
void watch_file_manager() {
  static std::once_flag once;
  std::call_once(once, [] {
    start_thread("file-manager", [] {
      GDBusConnection* connection = connect_to_session_bus();
      if (connection == nullptr) return;
      watch().connection.store(connection);
      run_watch(connection);
    }).detach();
  });
}

bool file_manager_available() { return watch().owned.load(); }

bool show_folder_in_file_manager(const std::string& absolute_folder) {
  // The watch stores the connection before it can see the file manager.
  if (!file_manager_available()) return false;
  GDBusConnection* connection = watch().connection.load();
  if (connection == nullptr) return false;
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(absolute_folder.c_str(), nullptr, &error);
  if (uri == nullptr) {
    g_clear_error(&error);
    return false;
  }
  const gchar* uris[] = {uri, nullptr};
  g_dbus_connection_call(connection, kName, kPath, kName, "ShowFolders", g_variant_new("(^ass)", uris, ""),
                         nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, nullptr, nullptr);
  g_free(uri);
  return true;
}

}  // namespace pk::platform
