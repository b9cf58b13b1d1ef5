#include "desktop/window_state.h"

#include <gtk/gtk.h>

#include "desktop/main_window_gtk.h"

namespace pk::desktop {

void restore_window_state(MainWindow& window, const std::filesystem::path& file) {
  GtkWindow* w = gtk_window_of(window);
  const auto state = read_window_state(file);
  if (w == nullptr || !state) return;
  gtk_window_resize(w, static_cast<int>(state->width), static_cast<int>(state->height));
  gtk_window_move(w, static_cast<int>(state->x), static_cast<int>(state->y));
  gtk_window_set_decorated(w, state->decorated);
  if (state->maximized) gtk_window_maximize(w);
  if (state->fullscreen) gtk_window_fullscreen(w);
}

std::optional<WindowState> capture_window_state(MainWindow& window) {
  GtkWindow* w = gtk_window_of(window);
  if (w == nullptr) return std::nullopt;
  if (!gtk_widget_get_visible(GTK_WIDGET(w)))
    if (auto kept = place_before_hide(window)) return kept;
  return toolkit_window_state(w);
}

void store_window_state(MainWindow& window, const std::filesystem::path& file) {
  if (const auto s = capture_window_state(window)) (void)save_window_state(file, *s);
}

}  // namespace pk::desktop
