/*
 * Work from other threads goes through GLib's default main context: posted functions wait there
 * and run, in the order posted, once a loop or the pump iterates it.
 */
#include "desktop/toolkit.h"

#include <gtk/gtk.h>

#include <memory>

namespace pk::desktop {

bool init_toolkit() { return gtk_init_check(nullptr, nullptr) != FALSE; }

// Ownership lasts only while the context is held, so this is false even on the main thread when no
// loop runs there.
bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()) != FALSE; }

void post_to_main(std::function<void()> task) {
  auto* boxed = new std::function<void()>(std::move(task));
  // Always queued, even when the calling thread could take the main context itself.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        // Ends the source after one run, which triggers the notify that deletes boxed.
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void pump_main_loop_for_ms(int milliseconds) {
  const gint64 until = g_get_monotonic_time() + static_cast<gint64>(milliseconds) * 1000;
  while (g_get_monotonic_time() < until) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_usleep(2000);
  }
}

}  // namespace pk::desktop
