#include "platform/shutdown_watch.h"
#include "platform/testing/wait.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace pk::platform {
namespace {

using namespace std::chrono_literals;

using pk::testing::wait_until;

// Each call opens a separate connection with its own unique name, so the bus tells the senders
// apart. Errors are dropped and show only as a null result.
GDBusConnection* connect_to(const std::string& address) {
  return g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

void emit_prepare(GDBusConnection* connection, bool starting) {
  g_dbus_connection_emit_signal(connection, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                "PrepareForShutdown", g_variant_new("(b)", starting), nullptr);
  // Emitting only queues the message; the flush blocks until it has been written out.
  g_dbus_connection_flush_sync(connection, nullptr, nullptr);
}

// A private message bus for one test.
class PrivateBus {
 public:
  PrivateBus() : bus_(g_test_dbus_new(G_TEST_DBUS_NONE)) { g_test_dbus_up(bus_); }
  ~PrivateBus() {
    g_test_dbus_down(bus_);
    g_object_unref(bus_);
  }
  std::string address() const { return g_test_dbus_get_bus_address(bus_); }

 private:
  GTestDBus* bus_;
};

// logind's Manager object as far as the watch uses it: the bus name, the property and the signal,
// served from a thread of its own.
class FakeLogind {
 public:
  // Waits until the thread has asked for the name and set up_, so a watch created afterwards finds
  // the object in place.
  FakeLogind(const std::string& address, bool preparing) : preparing_(preparing) {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    thread_ = std::thread([this, address] {
      // Property reads are dispatched in the context that was the thread's default when the object
      // was registered, so this has to precede the registration.
      g_main_context_push_thread_default(context_);
      connection_ = connect_to(address);
      static const char* xml =
          "<node><interface name='org.freedesktop.login1.Manager'>"
          "<property name='PreparingForShutdown' type='b' access='read'/>"
          "<signal name='PrepareForShutdown'><arg type='b'/></signal>"
          "</interface></node>";
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
      static const GDBusInterfaceVTable vtable = {
          nullptr,
          [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**, gpointer self) {
            return g_variant_new_boolean(static_cast<FakeLogind*>(self)->preparing_.load());
          },
          nullptr,
          {}};
      // The object is registered before the name is requested: whoever sees the name owned can
      // already read the property.
      g_dbus_connection_register_object(connection_, "/org/freedesktop/login1", info->interfaces[0], &vtable, this,
                                        nullptr, nullptr);
      g_dbus_node_info_unref(info);
      GVariant* reply = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                    "org.freedesktop.DBus", "RequestName",
                                                    g_variant_new("(su)", "org.freedesktop.login1", 4u), nullptr,
                                                    G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      if (reply != nullptr) g_variant_unref(reply);
      // Set after connection_ is assigned; the constructor's wait on this atomic is what lets
      // announce() use the connection from the test's thread.
      up_ = true;
      g_main_loop_run(loop_);
      g_object_unref(connection_);
      g_main_context_pop_thread_default(context_);
    });
    wait_until([this] { return up_.load(); });
  }
  ~FakeLogind() {
    // up_ is set just before the loop starts, so a direct quit could come too early and be lost.
    // An idle source waits in the context until the loop runs.
    GSource* source = g_idle_source_new();
    g_source_set_callback(
        source, [](gpointer loop) { g_main_loop_quit(static_cast<GMainLoop*>(loop)); return G_SOURCE_REMOVE; }, loop_,
        nullptr);
    g_source_attach(source, context_);
    g_source_unref(source);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  void announce(bool starting) {
    // The property changes before the signal goes out, so the two agree for anyone who reads it on
    // hearing the signal.
    preparing_ = starting;
    emit_prepare(connection_, starting);
  }

 private:
  std::atomic<bool> preparing_;
  std::atomic<bool> up_{false};
  GMainContext* context_;
  GMainLoop* loop_;
  GDBusConnection* connection_ = nullptr;
  std::thread thread_;
};

TEST(ShutdownWatch, FollowsLogindsAnnouncementsAndIgnoresOtherSenders) {
  PrivateBus bus;
  FakeLogind logind(bus.address(), false);
  ShutdownWatch watch(bus.address());
  // ready() means that the subscription is made; a signal sent earlier could be missed.
  ASSERT_TRUE(wait_until([&] { return watch.ready(); }));
  EXPECT_FALSE(watch.shutting_down());

  logind.announce(true);
  EXPECT_TRUE(wait_until([&] { return watch.shutting_down(); }));
  // Another client of the bus sends the same signal: it is not logind, so the shutdown stands.
  GDBusConnection* impostor = connect_to(bus.address());
  ASSERT_NE(impostor, nullptr);
  emit_prepare(impostor, false);
  // Nothing is meant to change, so this wait runs its full 300 ms; it would end early only if the
  // foreign signal had cleared the flag.
  EXPECT_FALSE(wait_until([&] { return !watch.shutting_down(); }, 300ms));
  logind.announce(false);  // called off
  EXPECT_TRUE(wait_until([&] { return !watch.shutting_down(); }));
  g_object_unref(impostor);
}

TEST(ShutdownWatch, AShutdownUnderWayWhenTheWatchStartsCounts) {
  PrivateBus bus;
  // No signal is sent in this test, so only the property can supply the answer. It is stored
  // before ready is set, which is why the check below needs no polling.
  FakeLogind logind(bus.address(), true);
  ShutdownWatch watch(bus.address());
  ASSERT_TRUE(wait_until([&] { return watch.ready(); }));
  EXPECT_TRUE(watch.shutting_down());
}

TEST(ShutdownWatch, FalseWithoutLogindOrWithoutABus) {
  {
    PrivateBus bus;  // a bus where nobody owns logind's name
    ShutdownWatch watch(bus.address());
    ASSERT_TRUE(wait_until([&] { return watch.ready(); }));
    EXPECT_FALSE(watch.shutting_down());
  }
  // A socket that does not exist fails at once, so giving up has to take less than a second and
  // must not wait for some timeout.
  const auto start = std::chrono::steady_clock::now();
  ShutdownWatch watch("unix:path=/nonexistent/bus-socket");
  ASSERT_TRUE(wait_until([&] { return watch.ready(); }));
  EXPECT_FALSE(watch.shutting_down());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_FALSE(system_shutting_down());  // the process-wide watch was never started
}

}  // namespace
}  // namespace pk::platform
