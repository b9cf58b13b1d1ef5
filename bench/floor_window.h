/* The window both floors of the start-up benchmark show: the shell's size, one web view in it,
   and an end on SIGTERM like the shell's. */
#pragma once

#include <glib-unix.h>
#include <gtk/gtk.h>

static gboolean floor_on_term(gpointer data) {
  (void)data;
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

/* Puts the view into a new top-level window and shows it. */
static void floor_show(GtkWidget* view) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Floor");
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 860);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  g_unix_signal_add(SIGTERM, floor_on_term, NULL);
  gtk_widget_show_all(window);
}
