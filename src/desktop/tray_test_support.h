// For GUI tests of the tray: a stand-in tray host (testing/fake_tray_host.py, run by the system's
// python3, which has the GObject bindings) that owns the status-notifier watcher name on the
// test's private session bus, and D-Bus calls that read a tray item's properties and its menu the
// way a desktop's tray host does. Main thread only; test code only.
#pragma once

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "core/image.h"
#include "desktop/gui_test_support.h"
#include "platform/testing/test_paths.h"

namespace pk::desktop::testing {

// A tray item as the host saw it register: the bus name that owns it and its object path.
struct RegisteredItem {
  std::string bus_name;
  std::string path;
};

// The fake host, started by the constructor, which waits until the host owns its name; ended
// (standard input closed, then reaped) by the destructor.
class FakeTrayHost {
 public:
  FakeTrayHost() {
    const std::string script = pk::testing::fake_tray_host().string();
    gchar* argv[] = {const_cast<gchar*>("/usr/bin/python3"), const_cast<gchar*>(script.c_str()), nullptr};
    GError* error = nullptr;
    if (!g_spawn_async_with_pipes(nullptr, argv, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid_,
                                  &stdin_fd_, &stdout_fd_, nullptr, &error)) {
      ADD_FAILURE() << "the fake tray host did not start: " << (error != nullptr ? error->message : "?");
      if (error != nullptr) g_error_free(error);
      return;
    }
    ::fcntl(stdout_fd_, F_SETFL, ::fcntl(stdout_fd_, F_GETFL) | O_NONBLOCK);
    ready_ = wait_until([&] { return take_line_starting("ready").has_value(); }, std::chrono::seconds(10));
    EXPECT_TRUE(ready_) << "the fake tray host did not take its name";
  }
  ~FakeTrayHost() {
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
    if (pid_ > 0) {
      const bool ended = wait_until([&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }, std::chrono::seconds(5));
      if (!ended) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
    if (stdout_fd_ >= 0) ::close(stdout_fd_);
  }
  FakeTrayHost(const FakeTrayHost&) = delete;
  FakeTrayHost& operator=(const FakeTrayHost&) = delete;

  bool ready() const { return ready_; }

  // The next tray item that registers, running the main loop while it waits.
  std::optional<RegisteredItem> wait_for_item(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::optional<std::string> line;
    wait_until([&] { return (line = take_line_starting("item ")).has_value(); }, timeout);
    if (!line) return std::nullopt;
    const auto blank = line->find(' ', 5);
    if (blank == std::string::npos) return std::nullopt;
    return RegisteredItem{line->substr(5, blank - 5), line->substr(blank + 1)};
  }

 private:
  // Reads what the host wrote so far and takes the first whole line that starts with the prefix.
  std::optional<std::string> take_line_starting(const std::string& prefix) {
    char buf[4096];
    for (ssize_t n; (n = ::read(stdout_fd_, buf, sizeof buf)) > 0;) pending_.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t end; (end = pending_.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string line = pending_.substr(start, end - start);
      if (line.starts_with(prefix)) {
        pending_.erase(0, end + 1);
        return line;
      }
    }
    return std::nullopt;
  }

  GPid pid_ = 0;
  int stdin_fd_ = -1, stdout_fd_ = -1;
  std::string pending_;
  bool ready_ = false;
};

// Calls a method on the session bus and returns its reply (nullptr on an error, which the test
// reports). The main loop runs while it waits, so the callee may be this very process.
inline GVariant* dbus_call(const std::string& bus_name, const std::string& path, const std::string& iface,
                           const std::string& method, GVariant* params) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  struct Reply {
    bool done = false;
    GVariant* value = nullptr;
    std::string error;
  } reply;
  g_dbus_connection_call(
      bus, bus_name.c_str(), path.c_str(), iface.c_str(), method.c_str(), params, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* r = static_cast<Reply*>(data);
        GError* error = nullptr;
        r->value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (error != nullptr) {
          r->error = error->message;
          g_error_free(error);
        }
        r->done = true;
      },
      &reply);
  wait_until([&] { return reply.done; });
  g_object_unref(bus);
  if (reply.value == nullptr) ADD_FAILURE() << method << ": " << (reply.done ? reply.error : "no reply");
  return reply.value;
}

// One string, bool or object-path property of a status-notifier item; empty when absent.
inline std::string item_property(const RegisteredItem& item, const std::string& name) {
  GVariant* reply = dbus_call(item.bus_name, item.path, "org.freedesktop.DBus.Properties", "Get",
                              g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()));
  if (reply == nullptr) return {};
  GVariant* boxed = nullptr;
  g_variant_get(reply, "(v)", &boxed);
  std::string out;
  if (g_variant_is_of_type(boxed, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(boxed, G_VARIANT_TYPE_OBJECT_PATH))
    out = g_variant_get_string(boxed, nullptr);
  g_variant_unref(boxed);
  g_variant_unref(reply);
  return out;
}

// One entry of the tray menu as the host reads it.
struct LayoutItem {
  int id = 0;
  std::string type;  // "separator", or empty for a plain item
  std::string label;
  bool enabled = true;
  bool visible = true;
};

// The top level of the item's menu (GetLayout of the root, all levels).
inline std::vector<LayoutItem> menu_layout(const RegisteredItem& item) {
  const std::string menu_path = item_property(item, "Menu");
  std::vector<LayoutItem> out;
  GVariant* reply = dbus_call(item.bus_name, menu_path, "com.canonical.dbusmenu", "GetLayout",
                              g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  if (reply == nullptr) return out;
  guint revision = 0;
  GVariant* root = nullptr;
  g_variant_get(reply, "(u@(ia{sv}av))", &revision, &root);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    LayoutItem entry;
    GVariant* props = nullptr;
    g_variant_get_child(child, 0, "i", &entry.id);
    props = g_variant_get_child_value(child, 1);
    const char* s = nullptr;
    if (g_variant_lookup(props, "label", "&s", &s)) entry.label = s;
    if (g_variant_lookup(props, "type", "&s", &s)) entry.type = s;
    gboolean b = TRUE;
    if (g_variant_lookup(props, "enabled", "b", &b)) entry.enabled = b != FALSE;
    b = TRUE;
    if (g_variant_lookup(props, "visible", "b", &b)) entry.visible = b != FALSE;
    if (entry.visible) out.push_back(entry);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(reply);
  return out;
}

// What the host sends when the user clicks the entry.
inline void click_menu_entry(const RegisteredItem& item, int entry_id) {
  const std::string menu_path = item_property(item, "Menu");
  GVariant* reply = dbus_call(item.bus_name, menu_path, "com.canonical.dbusmenu", "Event",
                              g_variant_new("(isvu)", entry_id, "clicked", g_variant_new_int32(0), 0u));
  if (reply != nullptr) g_variant_unref(reply);
}

// What a host sends when it has opened the menu.
inline void menu_opened(const RegisteredItem& item) {
  const std::string menu_path = item_property(item, "Menu");
  GVariant* reply = dbus_call(item.bus_name, menu_path, "com.canonical.dbusmenu", "Event",
                              g_variant_new("(isvu)", 0, "opened", g_variant_new_int32(0), 0u));
  if (reply != nullptr) g_variant_unref(reply);
}

// What the host sends before it shows the menu.
inline void menu_about_to_show(const RegisteredItem& item) {
  const std::string menu_path = item_property(item, "Menu");
  GVariant* reply =
      dbus_call(item.bus_name, menu_path, "com.canonical.dbusmenu", "AboutToShow", g_variant_new("(i)", 0));
  if (reply != nullptr) g_variant_unref(reply);
}

// The labels of the visible entries, a separator as "--", a disabled entry with " (off)".
inline std::vector<std::string> layout_lines(const std::vector<LayoutItem>& layout) {
  std::vector<std::string> out;
  for (const auto& e : layout) out.push_back(e.type == "separator" ? "--" : e.label + (e.enabled ? "" : " (off)"));
  return out;
}

// The dbusmenu id of the visible entry with that label; -1 when there is none.
inline int entry_id(const std::vector<LayoutItem>& layout, const std::string& label) {
  for (const auto& e : layout)
    if (e.label == label) return e.id;
  return -1;
}

// The picture the host would load: IconThemePath/IconName.png, decoded.
inline std::optional<RgbaImage> shown_icon(const RegisteredItem& item) {
  std::ifstream in(item_property(item, "IconThemePath") + "/" + item_property(item, "IconName") + ".png",
                   std::ios::binary);
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
  return decode_png_rgba(bytes);
}

}  // namespace pk::desktop::testing
