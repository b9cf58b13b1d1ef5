// For GUI tests of the open dialogs: the toolkit's choosers on screen, and a choice made in one as
// a user would make it. Main thread only; test code only.
#pragma once

#include <gtk/gtk.h>

#include <filesystem>
#include <vector>

#include "desktop/gui_test_support.h"

namespace pk::desktop::testing {

// The file-chooser dialogs shown now.
inline std::vector<GtkWidget*> open_file_dialogs() {
  std::vector<GtkWidget*> out;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l != nullptr; l = l->next) {
    auto* w = GTK_WIDGET(l->data);
    if (GTK_IS_FILE_CHOOSER_DIALOG(w) && gtk_widget_get_visible(w)) out.push_back(w);
  }
  g_list_free(all);
  return out;
}

// The names of a dialog's filters.
inline std::vector<std::string> filter_names(GtkWidget* dialog) {
  std::vector<std::string> out;
  GSList* filters = gtk_file_chooser_list_filters(GTK_FILE_CHOOSER(dialog));
  for (GSList* f = filters; f != nullptr; f = f->next) {
    const char* name = gtk_file_filter_get_name(GTK_FILE_FILTER(f->data));
    out.emplace_back(name != nullptr ? name : "");
  }
  g_slist_free(filters);
  return out;
}

// Selects the file or folder in the dialog, waits until the chooser has taken it, and accepts.
inline bool choose_in_dialog(GtkWidget* dialog, const std::filesystem::path& path) {
  gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(dialog), path.c_str());
  const bool taken = wait_until([&] {
    char* now = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    const bool same = now != nullptr && path == now;
    g_free(now);
    return same;
  });
  if (taken) gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  return taken;
}

// Cancels every open chooser and waits until they are gone.
inline void cancel_file_dialogs() {
  for (GtkWidget* d : open_file_dialogs()) gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL);
  wait_until([] { return open_file_dialogs().empty(); });
}

}  // namespace pk::desktop::testing
