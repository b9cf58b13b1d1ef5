/*
 * Follows logind on a thread with a GLib main context of its own and keeps the latest answer in an
 * atomic flag that other threads read without waiting for the bus. The thread connects, subscribes
 * to the signal, reads the property once, reports ready and then runs its loop until told to quit.
 * The constructor sets up the context and the loop before the thread starts, and the destructor
 * ends the loop, joins and only then releases them. The process-wide watch is detached instead and
 * never destroyed.
 */
#include "platform/shutdown_watch.h"

#include <gio/gio.h>

#include <atomic>
#include <mutex>

#include "platform/system_thread.h"

namespace pk::platform {

namespace {

constexpr const char* kLogindName = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kManagerInterface = "org.freedesktop.login1.Manager";
// Bounds each of the two blocking calls below, so a missing reply holds up the watch's thread for
// one second per call at most.
constexpr int kCallTimeoutMs = 1000;

}  // namespace

// Owned jointly by the watch and its thread. The two flags are atomic because other threads read
// them while the watch runs; address, context and loop are set before the thread starts and do not
// change while it runs.
struct ShutdownWatch::State {
  std::string address;
  std::atomic<bool> shutting_down{false};
  std::atomic<bool> ready{false};
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* connection = nullptr;  // only on the watch's thread
};

namespace {

// The unique name that owns logind's name now; empty when nobody does or the bus cannot say.
std::string logind_owner(GDBusConnection* connection) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetNameOwner", g_variant_new("(s)", kLogindName),
                                                G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  if (reply == nullptr) {
    g_clear_error(&error);
    return {};
  }
  const gchar* owner = nullptr;
  g_variant_get(reply, "(&s)", &owner);
  // "&s" only lends a pointer into the reply, so the text is copied before the reply is released.
  std::string result = owner != nullptr ? owner : "";
  g_variant_unref(reply);
  return result;
}

void on_prepare_for_shutdown(GDBusConnection* connection, const gchar* sender, const gchar*, const gchar*,
                             const gchar*, GVariant* parameters, gpointer data) {
  auto* state = static_cast<ShutdownWatch::State*>(data);
  // The type is checked first because g_variant_get requires a value that fits its format string.
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
  // A signal sent straight to this connection passes the bus's match rule; only logind's counts.
  if (sender == nullptr || logind_owner(connection) != sender) return;
  gboolean starting = FALSE;
  g_variant_get(parameters, "(b)", &starting);
  state->shutting_down.store(starting != FALSE);
}

bool read_preparing_property(GDBusConnection* connection) {
  GError* error = nullptr;
  // G_DBUS_CALL_FLAGS_NO_AUTO_START keeps the question from starting the service: with no owner on
  // the bus the call fails, and the answer is false.
  GVariant* reply = g_dbus_connection_call_sync(
      connection, kLogindName, kLogindPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kManagerInterface, "PreparingForShutdown"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &error);
  if (reply == nullptr) {
    g_clear_error(&error);
    return false;
  }
  GVariant* value = nullptr;
  // "v" hands out a reference of its own, which is why both value and reply are released below.
  g_variant_get(reply, "(v)", &value);
  const bool preparing = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  return preparing;
}

void run_watch(const std::shared_ptr<ShutdownWatch::State>& state) {
  // Must come before the subscription: GLib delivers signals to the context that was the thread's
  // default when subscribing, and this is the one the loop runs.
  g_main_context_push_thread_default(state->context);
  GError* error = nullptr;
  // Either branch gives an allocated string that g_free can release, or null when the system bus
  // has no known address.
  gchar* address = state->address.empty() ? g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error)
                                          : g_strdup(state->address.c_str());
  g_clear_error(&error);
  if (address != nullptr) {
    state->connection = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_clear_error(&error);
    g_free(address);
  }
  guint subscription = 0;
  if (state->connection != nullptr) {
    // Losing the bus must not end the process, which is what GLib does to it when this setting is
    // on.
    g_dbus_connection_set_exit_on_close(state->connection, FALSE);
    // Subscribing before reading the property leaves no gap. A signal that arrives during the read
    // waits in the context until the loop runs, so the newer news is stored last. The raw state
    // pointer stays valid because this thread holds a share of the state.
    subscription = g_dbus_connection_signal_subscribe(state->connection, kLogindName, kManagerInterface,
                                                      "PrepareForShutdown", kLogindPath, nullptr,
                                                      G_DBUS_SIGNAL_FLAGS_NONE, on_prepare_for_shutdown, state.get(), nullptr);
    if (read_preparing_property(state->connection)) state->shutting_down.store(true);
  }
  // Set on failure too, so that whoever waits for ready() is not left hanging when there is no
  // bus.
  state->ready.store(true);
  if (state->connection != nullptr) {
    g_main_loop_run(state->loop);
    g_dbus_connection_signal_unsubscribe(state->connection, subscription);
    g_dbus_connection_close_sync(state->connection, nullptr, nullptr);
    g_object_unref(state->connection);
    state->connection = nullptr;
  }
  g_main_context_pop_thread_default(state->context);
}

gboolean quit_loop(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

}  // namespace

ShutdownWatch::ShutdownWatch(std::string bus_address) : state_(std::make_shared<State>()) {
  state_->address = std::move(bus_address);
  state_->context = g_main_context_new();
  state_->loop = g_main_loop_new(state_->context, FALSE);
  // The lambda holds its own copy of the shared pointer, so the state lasts as long as the thread
  // does.
  thread_ = start_thread("shutdown-watch", [state = state_] { run_watch(state); });
}

ShutdownWatch::~ShutdownWatch() {
  if (!thread_.joinable()) return;  // detached: its thread keeps the loop and the context
  // An idle source, not a direct quit: it ends the loop even when the loop has not begun yet.
  GSource* source = g_idle_source_new();
  g_source_set_callback(source, quit_loop, state_->loop, nullptr);
  g_source_attach(source, state_->context);
  g_source_unref(source);
  // The thread uses the loop and the context until it returns, so they are released only after the
  // join. If there was no bus, the loop never ran and the idle source goes away with the context.
  thread_.join();
  g_main_loop_unref(state_->loop);
  g_main_context_unref(state_->context);
}

bool ShutdownWatch::shutting_down() const { return state_->shutting_down.load(); }

bool ShutdownWatch::ready() const { return state_->ready.load(); }

// Afterwards the thread is no longer joinable, which is how the destructor recognises this case.
void ShutdownWatch::detach() { thread_.detach(); }

namespace {

// Guards the pointer, not the answer. Creating the watch under it is quick, since the constructor
// does not wait for the bus.
std::mutex g_watch_mutex;
ShutdownWatch* g_watch = nullptr;  // never destroyed: its thread lives as long as the process

}  // namespace

void start_shutdown_watch() {
  std::lock_guard lock(g_watch_mutex);
  if (g_watch == nullptr) {
    g_watch = new ShutdownWatch();
    g_watch->detach();
  }
}

bool system_shutting_down() {
  std::lock_guard lock(g_watch_mutex);
  return g_watch != nullptr && g_watch->shutting_down();
}

}  // namespace pk::platform
