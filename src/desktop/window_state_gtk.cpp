#include "desktop/window_state.h"

#include <gtk/gtk.h>

#include "desktop/main_window_gtk.h"

namespace pk::desktop {

namespace {

// How long the window's place has to stand still before it counts as its normal place: a desktop
// that maximises a window may tell its new size before it tells that it is now maximised.
constexpr guint kSettleMs = 250;

// The window's normal size and place (neither maximised nor full screen), as the desktop last
// gave them; kept on the toolkit window, so that a window saved maximised or full screen keeps the
// place it goes back to.
struct NormalPlace {
  std::optional<WindowState> place;
  guint pending = 0;  // the timer that reads the place once it has settled
};

constexpr const char* kNormalPlaceKey = "pk-normal-place";

NormalPlace* normal_place_of(GtkWindow* w) {
  return static_cast<NormalPlace*>(g_object_get_data(G_OBJECT(w), kNormalPlaceKey));
}

bool maximised_or_full_screen(GtkWindow* w) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
  const bool full_screen = gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  return full_screen || gtk_window_is_maximized(w) != FALSE;
}

gboolean read_normal_place(gpointer data) {
  GtkWindow* w = GTK_WINDOW(data);
  NormalPlace* normal = normal_place_of(w);
  if (normal == nullptr) return G_SOURCE_REMOVE;
  normal->pending = 0;
  if (gtk_widget_get_mapped(GTK_WIDGET(w)) && !maximised_or_full_screen(w)) normal->place = toolkit_window_state(w);
  return G_SOURCE_REMOVE;
}

// A change of size, place or state: the place is read again once it has settled.
gboolean on_window_changed(GtkWidget* widget, GdkEvent*, gpointer) {
  if (NormalPlace* normal = normal_place_of(GTK_WINDOW(widget))) {
    if (normal->pending != 0) g_source_remove(normal->pending);
    normal->pending = g_timeout_add(kSettleMs, read_normal_place, widget);
  }
  return FALSE;
}

void drop_normal_place(gpointer data) {
  auto* normal = static_cast<NormalPlace*>(data);
  if (normal->pending != 0) g_source_remove(normal->pending);
  delete normal;
}

// Follows the window's normal place from now on; `saved` is the one the window starts with.
void follow_normal_place(GtkWindow* w, const std::optional<WindowState>& saved) {
  NormalPlace* normal = normal_place_of(w);
  if (normal == nullptr) {
    normal = new NormalPlace;
    g_object_set_data_full(G_OBJECT(w), kNormalPlaceKey, normal, drop_normal_place);
    g_signal_connect(w, "configure-event", G_CALLBACK(on_window_changed), nullptr);
    g_signal_connect(w, "window-state-event", G_CALLBACK(on_window_changed), nullptr);
  }
  normal->place = saved;
}

}  // namespace

void restore_window_state(MainWindow& window, const std::filesystem::path& file) {
  GtkWindow* w = gtk_window_of(window);
  if (w == nullptr) return;
  const auto state = read_window_state(file);
  follow_normal_place(w, state);
  if (!state) return;
  // The size and place are the normal ones also for a window saved maximised or full screen:
  // leaving that state brings the window back to them.
  gtk_window_resize(w, static_cast<int>(state->width), static_cast<int>(state->height));
  gtk_window_move(w, static_cast<int>(state->x), static_cast<int>(state->y));
  gtk_window_set_decorated(w, state->decorated);
  if (state->maximized) gtk_window_maximize(w);
  if (state->fullscreen) gtk_window_fullscreen(w);
}

std::optional<WindowState> capture_window_state(MainWindow& window) {
  GtkWindow* w = gtk_window_of(window);
  if (w == nullptr) return std::nullopt;
  std::optional<WindowState> state;
  if (!gtk_widget_get_visible(GTK_WIDGET(w))) state = place_before_hide(window);
  if (!state) state = toolkit_window_state(w);
  const NormalPlace* normal = normal_place_of(w);
  if ((state->maximized || state->fullscreen) && normal != nullptr && normal->place) {
    state->width = normal->place->width;
    state->height = normal->place->height;
    state->x = normal->place->x;
    state->y = normal->place->y;
  }
  return state;
}

void store_window_state(MainWindow& window, const std::filesystem::path& file) {
  if (const auto s = capture_window_state(window)) (void)save_window_state(file, *s);
}

}  // namespace pk::desktop
