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
    GDBusConnection* bus = connection();
    if (bus == nullptr) return;
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    if (count) g_variant_builder_add(&props, "{sv}", "count", g_variant_new_int64(*count));
    g_variant_builder_add(&props, "{sv}", "count-visible", g_variant_new_boolean(count.has_value()));
    g_dbus_connection_emit_signal(bus, nullptr, kObjectPath, kInterface, "Update",
                                  g_variant_new("(sa{sv})", uri_.c_str(), &props), nullptr);
    g_dbus_connection_flush(bus, nullptr, nullptr, nullptr);
  }

 private:
  // The session bus, connected once; nullptr while there is none (asked again at the next change).
  GDBusConnection* connection() {
    std::lock_guard lock(mutex_);
    if (connection_ == nullptr) connection_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    return connection_;
  }

  const std::string uri_;
  std::mutex mutex_;
  GDBusConnection* connection_ = nullptr;
};

}  // namespace

std::string launcher_app_uri(const std::string& desktop_entry_id) {
  return "application://" + desktop_entry_id + ".desktop";
}

std::shared_ptr<LauncherBadge> make_launcher_badge(std::string desktop_entry_id) {
  return std::make_shared<GioLauncherBadge>(launcher_app_uri(desktop_entry_id));
}

}  // namespace pk::desktop
