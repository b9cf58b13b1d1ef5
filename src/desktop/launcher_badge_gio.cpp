#include "desktop/launcher_badge.h"

#include <gio/gio.h>

#include <mutex>

namespace pk::desktop {

namespace {

constexpr const char* kInterface = "com.canonical.Unity.LauncherEntry";
constexpr const char* kObjectPath = "/app/pelikord/desktop/LauncherEntry";

class GioLauncherBadge final : public LauncherBadge {
 public:
  explicit GioLauncherBadge(std::string uri) : uri_(std::move(uri)) {}
  ~GioLauncherBadge() override {
    if (connection_ != nullptr) g_object_unref(connection_);
  }

  void set_count(std::optional<std::int64_t> count) override {
    // The status loop sets the badge at every cycle; a dock only needs to hear of a change, and a
    // signal sent for nothing wakes the bus and every listener on it.
    std::lock_guard lock(mutex_);
    if (sent_ && *sent_ == count) return;
    GDBusConnection* bus = connection_locked();
    if (bus == nullptr) return;
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    if (count) g_variant_builder_add(&props, "{sv}", "count", g_variant_new_int64(*count));
    g_variant_builder_add(&props, "{sv}", "count-visible", g_variant_new_boolean(count.has_value()));
    // Queued for the connection's own thread, which writes it out at once.
    if (g_dbus_connection_emit_signal(bus, nullptr, kObjectPath, kInterface, "Update",
                                      g_variant_new("(sa{sv})", uri_.c_str(), &props), nullptr))
      sent_ = count;
  }

 private:
  // The session bus, connected once; nullptr while there is none (asked again at the next change).
  GDBusConnection* connection_locked() {
    if (connection_ == nullptr) connection_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    return connection_;
  }

  const std::string uri_;
  std::mutex mutex_;
  GDBusConnection* connection_ = nullptr;
  std::optional<std::optional<std::int64_t>> sent_;  // the count last signalled; nothing before the first
};

}  // namespace

std::string launcher_app_uri(const std::string& desktop_entry_id) {
  return "application://" + desktop_entry_id + ".desktop";
}

std::shared_ptr<LauncherBadge> make_launcher_badge(std::string desktop_entry_id) {
  return std::make_shared<GioLauncherBadge>(launcher_app_uri(desktop_entry_id));
}

}  // namespace pk::desktop
