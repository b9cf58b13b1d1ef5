/*
 * Wraps a GTK top-level window so that a close request only calls the given handler, and showing,
 * hiding or destroying it stays with the caller.
 */
#include "desktop/app_window.h"

#include <gtk/gtk.h>

#include "desktop/pixbuf_gtk.h"

namespace pk::desktop {

GtkWidget* create_app_window(const WindowSpec& spec, std::function<void()> on_close_request) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), spec.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), spec.width, spec.height);
  if (spec.min_width > 0 || spec.min_height > 0) gtk_widget_set_size_request(window, spec.min_width, spec.min_height);
  if (spec.icon) {
    GdkPixbuf* pb = pixbuf_from_rgba(*spec.icon);
    gtk_window_set_icon(GTK_WINDOW(window), pb);
    // The window holds its own reference to the icon.
    g_object_unref(pb);
  }
  // The signal carries one raw pointer, so the function moves to the heap; the closure's notify
  // deletes it once the handler is disconnected, at the latest with the window.
  auto* handler = new std::function<void()>(std::move(on_close_request));
  g_signal_connect_data(
      window, "delete-event",
      G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
        auto* fn = static_cast<std::function<void()>*>(data);
        if (*fn) (*fn)();
        return TRUE;  // the handler decides; the toolkit never destroys the window by itself
      }),
      handler, [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); },
      GConnectFlags(0));
  return window;
}

void show_window(GtkWidget* window) {
  // gtk_window_present alone would not show the child widgets.
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
}

void hide_window(GtkWidget* window) { gtk_widget_hide(window); }

}  // namespace pk::desktop
