#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#endif
#include <libayatana-appindicator/app-indicator.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "desktop/menu_items_gtk.h"
#include "desktop/pixbuf_gtk.h"
#include "desktop/toolkit.h"
#include "desktop/system_tray.h"
#include "desktop/tray_registration_gtk.h"
#include "platform/private_folder.h"

namespace pk::desktop {

namespace {

// The icon folders of the trays still alive, for remove_tray_files (the tray itself lives until the
// process ends and is not torn down).
std::mutex& icon_folders_mutex() {
  static std::mutex m;
  return m;
}
std::vector<std::filesystem::path>& icon_folders() {
  static std::vector<std::filesystem::path> folders;
  return folders;
}

constexpr std::string_view kIconFolderPrefix = "pelikord-tray-";

// The folder for the icon's image files: the tray host reads the icon from a file named by the
// item's icon theme path and icon name. A private folder (mode 0700) in the user's runtime folder
// when there is one, else in the temporary folder; folders that crashed runs left there go first.
std::expected<std::filesystem::path, std::string> make_icon_folder() {
  const std::filesystem::path base = platform::private_folder_base();
  platform::remove_stale_private_folders(base, kIconFolderPrefix);
  auto folder = platform::make_private_folder(base, kIconFolderPrefix);
  if (!folder) return std::unexpected("cannot make a folder for the tray icon: " + folder.error());
  std::lock_guard lock(icon_folders_mutex());
  icon_folders().emplace_back(*folder);
  return *folder;
}

// The folder is removed with its tray.
void drop_icon_folder(const std::filesystem::path& folder) {
  std::lock_guard lock(icon_folders_mutex());
  std::erase(icon_folders(), folder);
  platform::remove_private_folder(folder);
}

// Without a status-notifier host the tray library falls back to an XEmbed icon, and that fallback
// looks for the tray's icon folder on the toolkit's icon search path: when the folder is missing
// there, its loop reads past the end of the path list before it adds the folder. With the folder
// on the path already the loop stops at it. The folder leaves the path with its tray.
void add_to_icon_search_path(const std::filesystem::path& folder) {
  gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), folder.c_str());
}

void remove_from_icon_search_path(const std::filesystem::path& folder) {
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  gchar** path = nullptr;
  gint n = 0;
  gtk_icon_theme_get_search_path(theme, &path, &n);
  std::vector<const gchar*> kept;
  for (gint i = 0; i < n; ++i)
    if (folder != path[i]) kept.push_back(path[i]);
  if (kept.size() != static_cast<std::size_t>(n))
    gtk_icon_theme_set_search_path(theme, kept.data(), static_cast<gint>(kept.size()));
  g_strfreev(path);
}

// The toolkit objects of one tray; main thread only.
struct TrayParts {
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  DbusmenuMenuitem* menu_root = nullptr;                 // the menu as exported over D-Bus (a reference)
  std::map<std::string, GtkWidget*, std::less<>> items;  // every item, in the menu or not; each holds a reference
  std::filesystem::path icon_folder;
  std::filesystem::path icon_file;  // the image now shown
  unsigned icon_serial = 0;
  std::string tooltip;
  std::function<void(TrayIconEvent)> on_icon_event;
  std::string item_path;                   // the item's object path on the session bus
  std::atomic<bool> registered_here{false};  // the watcher now running took the item from register_tray_item
  guint watcher_watch = 0;                   // the watch on the watcher's name

  GtkWidget* item(std::string_view id) const {
    auto it = items.find(id);
    return it != items.end() ? it->second : nullptr;
  }

  void icon_event(TrayIconEvent e) const {
    if (on_icon_event) on_icon_event(e);
  }

  // Writes the image under a new name (the host may cache by name) and shows it; the old file goes.
  // False when the file cannot be written.
  bool show_icon(const RgbaImage& image) {
    if (image.width == 0 || image.height == 0 || image.pixels.size() != std::size_t{image.width} * image.height * 4)
      return false;
    GdkPixbuf* pixbuf = pixbuf_from_rgba(image);
    if (pixbuf == nullptr) return false;
    const std::string name = "tray-" + std::to_string(++icon_serial);
    const std::filesystem::path file = icon_folder / (name + ".png");
    const gboolean saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", nullptr, nullptr);
    g_object_unref(pixbuf);
    if (!saved) return false;
    app_indicator_set_icon_full(indicator, name.c_str(), tooltip.c_str());
    std::error_code ignored;
    if (!icon_file.empty()) std::filesystem::remove(icon_file, ignored);
    icon_file = file;
    return true;
  }

  ~TrayParts() {
    if (watcher_watch != 0) g_bus_unwatch_name(watcher_watch);
    if (menu_root != nullptr) {
      g_signal_handlers_disconnect_by_data(menu_root, this);
      g_object_unref(menu_root);
    }
    if (menu != nullptr) g_signal_handlers_disconnect_by_data(menu, this);
    if (indicator != nullptr) g_object_unref(indicator);
    for (auto& [id, widget] : items) {
      if (gtk_widget_get_parent(widget) == nullptr) gtk_widget_destroy(widget);
      g_object_unref(widget);
    }
    if (menu != nullptr) {
      gtk_widget_destroy(menu);
      g_object_unref(menu);
    }
    if (!icon_folder.empty()) {
      remove_from_icon_search_path(icon_folder);
      drop_icon_folder(icon_folder);
    }
  }
};

// An XEmbed tray runs on the display: some window owns the tray manager selection of the screen.
bool xembed_tray_present() {
#ifdef GDK_WINDOWING_X11
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x));
  return XGetSelectionOwner(x, XInternAtom(x, name.c_str(), False)) != None;
#else
  return false;
#endif
}

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

// How long after a watcher appears the tray library has had its chance to register the item: its
// own registration takes a few round trips on the session bus.
constexpr guint kRegistrationCheckSeconds = 2;

// The item's path: its menu's object path is the item's with "/Menu" after it.
std::string item_path_of_menu(const char* menu_path) {
  constexpr std::string_view kMenu = "/Menu";
  const std::string_view path = menu_path != nullptr ? menu_path : "";
  if (path.size() <= kMenu.size() || !path.ends_with(kMenu)) return {};
  return std::string(path.substr(0, path.size() - kMenu.size()));
}

void register_parts(const std::shared_ptr<TrayParts>& parts, std::function<void(bool registered)> done) {
  register_tray_item(parts->item_path, [weak = std::weak_ptr<TrayParts>(parts), done = std::move(done)](bool registered) {
    if (auto p = weak.lock()) p->registered_here = registered;
    if (done) done(registered);
  });
}

// Registers the item when the tray library has not connected it to the watcher by now (see
// tray_registration_gtk.h) and the item is not registered with it already.
gboolean check_registration(gpointer data) {
  const auto parts = static_cast<std::weak_ptr<TrayParts>*>(data)->lock();
  if (!parts || parts->item_path.empty() || parts->registered_here) return G_SOURCE_REMOVE;
  gboolean connected = FALSE;
  g_object_get(parts->indicator, "connected", &connected, nullptr);
  if (!connected) register_parts(parts, nullptr);
  return G_SOURCE_REMOVE;
}

void delete_weak_parts(gpointer data) { delete static_cast<std::weak_ptr<TrayParts>*>(data); }

// A watcher took the name (at the start, or a desktop's panel started again): the library's
// registration is looked at a while later.
void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
  g_timeout_add_seconds_full(G_PRIORITY_DEFAULT, kRegistrationCheckSeconds, check_registration,
                             new std::weak_ptr<TrayParts>(*static_cast<std::weak_ptr<TrayParts>*>(data)),
                             delete_weak_parts);
}

// The watcher went, and with it every item it had taken: ours is no longer registered.
void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
  if (auto parts = static_cast<std::weak_ptr<TrayParts>*>(data)->lock()) parts->registered_here = false;
}

void on_menu_mapped(GtkWidget*, gpointer data) { static_cast<TrayParts*>(data)->icon_event(TrayIconEvent::click); }

void on_about_to_show(DbusmenuMenuitem*, gpointer data) {
  static_cast<TrayParts*>(data)->icon_event(TrayIconEvent::click);
}

gboolean on_root_event(DbusmenuMenuitem*, const char* name, GVariant*, guint, gpointer data) {
  if (g_strcmp0(name, DBUSMENU_MENUITEM_EVENT_OPENED) == 0)
    static_cast<TrayParts*>(data)->icon_event(TrayIconEvent::click);
  return FALSE;
}

class ToolkitTray final : public Tray {
 public:
  ToolkitTray(std::shared_ptr<TrayParts> parts, TrayMenuModel model)
      : parts_(std::move(parts)), model_(std::move(model)), main_thread_(std::this_thread::get_id()) {}

  void set_text(std::string_view id, std::string_view text) override {
    std::unique_lock lock(mutex_);
    MenuEntry* e = model_.find(id);
    // The same text again (the status loop sets its lines at every cycle) changes no widget.
    if (e == nullptr || e->text == text) return;
    e->text = std::string(text);
    dispatch(lock, [id = std::string(id), text = std::string(text)](TrayParts& p) {
      if (GtkWidget* w = p.item(id)) gtk_menu_item_set_label(GTK_MENU_ITEM(w), text.c_str());
    });
  }

  void set_enabled(std::string_view id, bool enabled) override {
    std::unique_lock lock(mutex_);
    MenuEntry* e = model_.find(id);
    if (e == nullptr || e->enabled == enabled) return;
    e->enabled = enabled;
    dispatch(lock, [id = std::string(id), enabled](TrayParts& p) {
      if (GtkWidget* w = p.item(id)) gtk_widget_set_sensitive(w, enabled ? TRUE : FALSE);
    });
  }

  void insert(std::string_view id, std::size_t position) override {
    std::unique_lock lock(mutex_);
    const auto placed = model_.insert(id, position);
    if (!placed) return;
    dispatch(lock, [id = std::string(id), at = *placed](TrayParts& p) {
      GtkWidget* w = p.item(id);
      if (w == nullptr || gtk_widget_get_parent(w) != nullptr) return;
      gtk_menu_shell_insert(GTK_MENU_SHELL(p.menu), w, static_cast<gint>(at));
      gtk_widget_show(w);
    });
  }

  void remove(std::string_view id) override {
    std::unique_lock lock(mutex_);
    if (!model_.remove(id)) return;
    dispatch(lock, [id = std::string(id)](TrayParts& p) {
      GtkWidget* w = p.item(id);
      if (w != nullptr && gtk_widget_get_parent(w) == p.menu) gtk_container_remove(GTK_CONTAINER(p.menu), w);
    });
  }

  void set_visible(bool visible) override {
    std::unique_lock lock(mutex_);
    visible_ = visible;
    dispatch(lock, [visible](TrayParts& p) {
      app_indicator_set_status(p.indicator, visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
    });
  }

  void set_icon(const RgbaImage& image) override {
    std::unique_lock lock(mutex_);
    dispatch(lock, [image](TrayParts& p) { p.show_icon(image); });
  }

  void set_tooltip(std::string_view text) override {
    std::unique_lock lock(mutex_);
    dispatch(lock, [text = std::string(text)](TrayParts& p) {
      p.tooltip = text;
      app_indicator_set_title(p.indicator, text.c_str());
    });
  }

  std::vector<MenuEntry> entries() const override {
    std::lock_guard lock(mutex_);
    return model_.entries();
  }

  bool shown() const override {
    {
      std::lock_guard lock(mutex_);
      if (!visible_) return false;
    }
    gboolean connected = FALSE;
    if (parts_ && parts_->indicator != nullptr) g_object_get(parts_->indicator, "connected", &connected, nullptr);
    return connected || (parts_ && parts_->registered_here) || xembed_tray_present();
  }

  const std::string& item_path() const { return parts_->item_path; }
  const std::shared_ptr<TrayParts>& parts() const { return parts_; }

 private:
  // Hands the widget work that matches a change of the model to the main thread, called with the
  // model's lock held so that the widgets follow the model in the same order. On the main thread
  // the work runs at once (after the lock is released) unless work of other threads still waits
  // in the queue; elsewhere it is queued and not waited for.
  template <typename Work>
  void dispatch(std::unique_lock<std::mutex>& lock, Work work) {
    if (std::this_thread::get_id() == main_thread_ && queued_->load() == 0) {
      lock.unlock();
      if (parts_) work(*parts_);
      return;
    }
    ++*queued_;
    post_to_main([weak = std::weak_ptr<TrayParts>(parts_), work = std::move(work), queued = queued_]() mutable {
      if (auto p = weak.lock()) work(*p);
      --*queued;
    });
  }

  std::shared_ptr<TrayParts> parts_;
  mutable std::mutex mutex_;
  TrayMenuModel model_;
  bool visible_ = true;  // guarded by mutex_
  std::thread::id main_thread_;
  std::shared_ptr<std::atomic<int>> queued_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace

void remove_tray_files() {
  std::lock_guard lock(icon_folders_mutex());
  for (const auto& folder : icon_folders()) platform::remove_private_folder(folder);
  icon_folders().clear();
}

std::expected<std::shared_ptr<Tray>, std::string> make_tray(TraySpec spec) {
  if (gdk_display_get_default() == nullptr) return std::unexpected("no display");
  auto folder = make_icon_folder();
  if (!folder) return std::unexpected(folder.error());

  auto parts = std::make_shared<TrayParts>();
  parts->icon_folder = *folder;
  parts->tooltip = spec.tooltip;
  parts->on_icon_event = std::move(spec.on_icon_event);
  auto handler = std::make_shared<MenuActivated>(std::move(spec.on_activate));

  parts->menu = gtk_menu_new();
  g_object_ref_sink(parts->menu);
  for (const auto* list : {&spec.entries, &spec.detached}) {
    for (const auto& entry : *list) {
      GtkWidget* widget = make_menu_item_widget(entry, handler, nullptr);
      g_object_ref_sink(widget);
      if (entry.kind == MenuEntryKind::item) {
        parts->items.emplace(entry.id, widget);
      }
      if (list == &spec.entries) {
        gtk_menu_shell_append(GTK_MENU_SHELL(parts->menu), widget);
        gtk_widget_show(widget);
      }
      if (entry.kind != MenuEntryKind::item) g_object_unref(widget);  // the menu holds separators
    }
  }

  parts->indicator = app_indicator_new(spec.id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (parts->indicator == nullptr) return std::unexpected("the tray icon could not be made");
  add_to_icon_search_path(parts->icon_folder);
  app_indicator_set_icon_theme_path(parts->indicator, parts->icon_folder.c_str());
  // The tooltip text is also the icon's accessible description, which the first picture carries.
  parts->tooltip = spec.tooltip;
  if (!parts->show_icon(spec.icon)) return std::unexpected("the tray icon's image could not be written");
  app_indicator_set_title(parts->indicator, spec.tooltip.c_str());
  app_indicator_set_menu(parts->indicator, GTK_MENU(parts->menu));
  app_indicator_set_status(parts->indicator, APP_INDICATOR_STATUS_ACTIVE);

  TrayParts* raw = parts.get();
  // The menu about to open: over D-Bus the host says so on the menu's root; an XEmbed tray pops
  // the menu up itself.
  g_signal_connect(parts->menu, "map", G_CALLBACK(on_menu_mapped), raw);
  DbusmenuServer* server = nullptr;
  g_object_get(parts->indicator, "dbus-menu-server", &server, nullptr);
  if (server != nullptr) {
    g_object_get(server, DBUSMENU_SERVER_PROP_ROOT_NODE, &parts->menu_root, nullptr);
    gchar* menu_path = nullptr;
    g_object_get(server, DBUSMENU_SERVER_PROP_DBUS_OBJECT, &menu_path, nullptr);
    parts->item_path = item_path_of_menu(menu_path);
    g_free(menu_path);
    g_object_unref(server);
  }
  if (parts->menu_root != nullptr) {
    g_signal_connect(parts->menu_root, DBUSMENU_MENUITEM_SIGNAL_ABOUT_TO_SHOW, G_CALLBACK(on_about_to_show), raw);
    g_signal_connect(parts->menu_root, DBUSMENU_MENUITEM_SIGNAL_EVENT, G_CALLBACK(on_root_event), raw);
  }

  parts->watcher_watch =
      g_bus_watch_name(G_BUS_TYPE_SESSION, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE, on_watcher_appeared,
                       on_watcher_vanished, new std::weak_ptr<TrayParts>(parts), delete_weak_parts);

  return std::make_shared<ToolkitTray>(std::move(parts),
                                       TrayMenuModel(std::move(spec.entries), std::move(spec.detached)));
}

std::string tray_item_path(const Tray& tray) {
  const auto* toolkit = dynamic_cast<const ToolkitTray*>(&tray);
  return toolkit != nullptr ? toolkit->item_path() : std::string();
}

void register_tray_item(Tray& tray, std::function<void(bool registered)> done) {
  auto* toolkit = dynamic_cast<ToolkitTray*>(&tray);
  if (toolkit == nullptr) {
    done(false);
    return;
  }
  register_parts(toolkit->parts(), std::move(done));
}

void register_tray_item(const std::string& path, std::function<void(bool registered)> done) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) {
    done(false);
    return;
  }
  constexpr int kCallTimeoutMs = 5000;
  g_dbus_connection_call(
      bus, kWatcherName, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
      "RegisterStatusNotifierItem", g_variant_new("(s)", path.c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
      kCallTimeoutMs, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        const std::unique_ptr<std::function<void(bool)>> done(static_cast<std::function<void(bool)>*>(data));
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        if (reply != nullptr) g_variant_unref(reply);
        (*done)(reply != nullptr);
      },
      new std::function<void(bool)>(std::move(done)));
  g_object_unref(bus);
}

}  // namespace pk::desktop
