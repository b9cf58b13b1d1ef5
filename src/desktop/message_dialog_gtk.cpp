/*
 * Shows message dialogs in two ways. The ordinary one is posted to the main thread and destroys
 * itself on its response; the error one runs a nested main loop until it is answered or a
 * termination signal arrives.
 */
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <vector>

#include "desktop/message_dialog.h"
#include "desktop/toolkit.h"

namespace pk::desktop {

namespace {

class GtkMessageDialogs final : public MessageDialogs {
 public:
  void show_message(const std::string& title, const std::string& text) override {
    // Title and text are captured by value, since the caller's strings may be gone when the task
    // runs. The "%s" format keeps percent signs in the text literal.
    post_to_main([title, text] {
      GtkWidget* dialog =
          gtk_message_dialog_new(nullptr, GtkDialogFlags(0), GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s", text.c_str());
      gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
      g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
      gtk_widget_show(dialog);
    });
  }
};

}  // namespace

std::shared_ptr<MessageDialogs> make_message_dialogs() { return std::make_shared<GtkMessageDialogs>(); }

void show_error_and_wait(const std::string& title, const std::string& text) {
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  // A termination signal answers the dialog as its button would: a session that ends, or a kill,
  // must not wait on a user who is not there.
  std::vector<guint> signal_sources;
  for (int sig : {SIGTERM, SIGINT, SIGHUP})
    signal_sources.push_back(g_unix_signal_add(
        sig,
        [](gpointer d) -> gboolean {
          // GLib runs this from the main loop, not in signal context, so GTK calls are allowed.
          gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_CLOSE);
          return G_SOURCE_CONTINUE;
        },
        dialog));
  gtk_dialog_run(GTK_DIALOG(dialog));
  // The sources hold a bare pointer to the dialog, so they go before it is destroyed.
  for (const guint id : signal_sources) g_source_remove(id);
  gtk_widget_destroy(dialog);
}

}  // namespace pk::desktop
