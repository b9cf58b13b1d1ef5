// For tests: a stand-in file manager that owns org.freedesktop.FileManager1 on the session bus (on
// a connection and a thread of its own) and records the URIs of every ShowFolders call.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pk::platform::testing {

// Runs a small D-Bus service on its own thread and lets the test wait for, and read, what that
// service has seen. The constructor creates a private main context and loop, then starts the
// thread that connects, registers the object, requests the name and runs the loop. Callbacks on
// that thread fill the state under the mutex, and the test's thread polls the same state. A test
// waits for ownership first, then triggers the code under test, then waits for the calls.
// Destruction stops the loop, joins the thread and only then frees the loop and context.
class FakeFileManager {
 public:
  FakeFileManager() {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    thread_ = std::thread([this] { run(); });
  }
  ~FakeFileManager() {
    // The quit is queued as a source on the loop's own context, so it runs inside the loop. A
    // direct g_main_loop_quit made before the thread reached g_main_loop_run would be lost, and
    // the join would then hang.
    g_main_context_invoke(context_, [](gpointer loop) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(loop));
      return G_SOURCE_REMOVE;
    }, loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  FakeFileManager(const FakeFileManager&) = delete;
  FakeFileManager& operator=(const FakeFileManager&) = delete;

  // Waits until the name is owned; false after the time-out.
  bool wait_until_owned(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return wait([this] { return owned_; }, timeout);
  }
  // Waits until n calls have arrived; false after the time-out.
  bool wait_for_calls(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    // The count covers the object's whole life, not the time since the last wait: after two calls,
    // a test expecting one more passes 3.
    return wait([&] { return calls_.size() >= n; }, timeout);
  }
  // The URI lists of the ShowFolders calls so far.
  std::vector<std::vector<std::string>> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  template <typename Condition>
  bool wait(Condition condition, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      {
        // The lock ends before the sleep, so the callbacks can get in to change the state. The
        // condition is tested before the deadline, so even a zero time-out looks once.
        std::lock_guard lock(mutex_);
        if (condition()) return true;
      }
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeFileManager*>(data);
    if (g_strcmp0(method, "ShowFolders") == 0) {
      GVariantIter* iter = nullptr;
      const gchar* startup = nullptr;
      // The iterator is allocated for this function and must be freed; "&s" only borrows the
      // strings from parameters, so each URI is copied.
      g_variant_get(parameters, "(as&s)", &iter, &startup);
      std::vector<std::string> uris;
      const gchar* uri = nullptr;
      while (g_variant_iter_next(iter, "&s", &uri)) uris.emplace_back(uri);
      g_variant_iter_free(iter);
      std::lock_guard lock(self->mutex_);
      self->calls_.push_back(std::move(uris));
    }
    // The empty reply also answers ShowItems, which is not recorded. A ShowFolders call is stored
    // before its reply, so a caller that has the reply finds it in calls().
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  void run() {
    // GIO delivers method calls and name callbacks to the context that is the thread's default at
    // registration, so this must come first.
    g_main_context_push_thread_default(context_);
    static const char kXml[] =
        "<node><interface name='org.freedesktop.FileManager1'>"
        "<method name='ShowFolders'><arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
        "<method name='ShowItems'><arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
        "</interface></node>";
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GDBusConnection* connection =
        address == nullptr ? nullptr
                           : g_dbus_connection_new_for_address_sync(
                                 address, static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                 nullptr, nullptr, nullptr);
    g_free(address);
    guint owner = 0;
    if (connection != nullptr) {
      static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
      // Registered before the name is requested, so the object can already answer once a client
      // sees the name owned.
      g_dbus_connection_register_object(connection, "/org/freedesktop/FileManager1", node->interfaces[0], &vtable,
                                        this, nullptr, nullptr);
      owner = g_bus_own_name_on_connection(
          connection, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE,
          [](GDBusConnection*, const gchar*, gpointer data) {
            auto* self = static_cast<FakeFileManager*>(data);
            std::lock_guard lock(self->mutex_);
            self->owned_ = true;
          },
          nullptr, this, nullptr);
    }
    // Runs even without a connection: waits then time out, and the destructor still has a loop to
    // quit.
    g_main_loop_run(loop_);
    if (owner != 0) g_bus_unown_name(owner);
    if (connection != nullptr) {
      g_dbus_connection_flush_sync(connection, nullptr, nullptr);
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
    g_dbus_node_info_unref(node);
    g_main_context_pop_thread_default(context_);
  }

  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;
  bool owned_ = false;
  std::vector<std::vector<std::string>> calls_;
};

}  // namespace pk::platform::testing
