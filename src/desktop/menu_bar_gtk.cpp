#include "desktop/menu_bar_gtk.h"

#include <gtk/gtk.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "desktop/main_window_gtk.h"
#include "desktop/menu_bar.h"
#include "desktop/menu_items_gtk.h"
#include "desktop/toolkit.h"

namespace pk::desktop {

namespace {

// A set_menus from another thread waits this long for the main thread before it gives up.
constexpr auto kMainThreadWait = std::chrono::seconds(10);

// Marks the window's box once a menu bar has been made for it.
constexpr const char* kMenuBoxKey = "pk-menu-box";

class ToolkitMenuBar final : public MenuBar {
 public:
  ToolkitMenuBar(GtkWindow* window, GtkWidget* box)
      : window_(window), box_(box), main_thread_(std::this_thread::get_id()) {
    g_object_add_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
    g_object_add_weak_pointer(G_OBJECT(box_), reinterpret_cast<gpointer*>(&box_));
  }

  // Destroyed on the main thread, like every toolkit object: the menu bar leaves the window.
  ~ToolkitMenuBar() override {
    drop_current();
    if (window_ != nullptr) g_object_remove_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
    if (box_ != nullptr) g_object_remove_weak_pointer(G_OBJECT(box_), reinterpret_cast<gpointer*>(&box_));
  }

  std::expected<void, std::string> set_menus(std::vector<MenuEntry> menus, MenuActivated on_activate) override {
    if (std::this_thread::get_id() == main_thread_) return apply(std::move(menus), std::move(on_activate));
    auto answer = std::make_shared<std::promise<std::expected<void, std::string>>>();
    auto result = answer->get_future();
    // The object outlives the wait or the caller gave up; a late task finds the weak handle empty.
    post_to_main([this, alive = std::weak_ptr<int>(alive_), answer, menus = std::move(menus),
                  on_activate = std::move(on_activate)]() mutable {
      if (!alive.lock()) {
        answer->set_value(std::unexpected("the menu bar is gone"));
        return;
      }
      answer->set_value(apply(std::move(menus), std::move(on_activate)));
    });
    if (result.wait_for(kMainThreadWait) != std::future_status::ready)
      return std::unexpected("the main thread did not answer");
    return result.get();
  }

  std::vector<MenuEntry> menus() const override {
    std::lock_guard lock(mutex_);
    return menus_;
  }

  GtkWidget* bar() const { return bar_; }
  GtkAccelGroup* accel_group() const { return accel_; }

 private:
  std::expected<void, std::string> apply(std::vector<MenuEntry> menus, MenuActivated on_activate) {
    if (window_ == nullptr || box_ == nullptr) return std::unexpected("the main window is gone");
    auto handler = std::make_shared<MenuActivated>(std::move(on_activate));
    GtkAccelGroup* accel = gtk_accel_group_new();
    GtkWidget* bar = gtk_menu_bar_new();
    for (const auto& menu : menus)
      gtk_menu_shell_append(GTK_MENU_SHELL(bar), make_menu_item_widget(menu, handler, accel));
    drop_current();
    gtk_window_add_accel_group(window_, accel);
    gtk_box_pack_start(GTK_BOX(box_), bar, FALSE, FALSE, 0);
    gtk_box_reorder_child(GTK_BOX(box_), bar, 0);
    gtk_widget_show_all(bar);
    bar_ = bar;
    accel_ = accel;
    std::lock_guard lock(mutex_);
    menus_ = std::move(menus);
    return {};
  }

  // The bar goes first: its items' accelerator labels still watch the group.
  void drop_current() {
    if (bar_ != nullptr) {
      if (box_ != nullptr) gtk_widget_destroy(bar_);
      bar_ = nullptr;
    }
    if (accel_ != nullptr) {
      if (window_ != nullptr) gtk_window_remove_accel_group(window_, accel_);
      g_object_unref(accel_);
      accel_ = nullptr;
    }
  }

  GtkWindow* window_;
  GtkWidget* box_;
  GtkWidget* bar_ = nullptr;
  GtkAccelGroup* accel_ = nullptr;
  std::thread::id main_thread_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  mutable std::mutex mutex_;
  std::vector<MenuEntry> menus_;
};

}  // namespace

std::expected<std::shared_ptr<MenuBar>, std::string> make_menu_bar(MainWindow& window) {
  GtkWindow* gtk_window = gtk_window_of(window);
  GtkWidget* box = content_box_of(window);
  if (gtk_window == nullptr || box == nullptr) return std::unexpected("not a toolkit window");
  if (g_object_get_data(G_OBJECT(box), kMenuBoxKey) != nullptr)
    return std::unexpected("the window has a menu bar already");
  // The bar goes above the web view in the window's box; the view stays where it is.
  g_object_set_data(G_OBJECT(box), kMenuBoxKey, GINT_TO_POINTER(1));
  // The page keeps the keyboard: the window's focus goes to the web view, not to the bar.
  if (WebKitWebView* view = web_view_of(window)) gtk_window_set_focus(gtk_window, GTK_WIDGET(view));
  return std::make_shared<ToolkitMenuBar>(gtk_window, box);
}

GtkWidget* menu_bar_widget_of(MenuBar& bar) {
  auto* gtk = dynamic_cast<ToolkitMenuBar*>(&bar);
  return gtk != nullptr ? gtk->bar() : nullptr;
}

GtkAccelGroup* menu_bar_accel_group_of(MenuBar& bar) {
  auto* gtk = dynamic_cast<ToolkitMenuBar*>(&bar);
  return gtk != nullptr ? gtk->accel_group() : nullptr;
}

}  // namespace pk::desktop
