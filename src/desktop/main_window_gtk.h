// The toolkit objects behind a main window built by build_main_window, for code of this layer
// that works on the web view directly (the page bridge, window tests).
#pragma once

#include <optional>

#include "core/window_place_file.h"
#include "desktop/main_window.h"

typedef struct _GtkWindow GtkWindow;
typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace pk::desktop {

// The web view and the window of a toolkit main window; nullptr for any other MainWindow.
// Use them on the main thread only.
WebKitWebView* web_view_of(MainWindow& window);
GtkWindow* gtk_window_of(MainWindow& window);

// The vertical box that is the window's child and holds the web view; a menu bar goes above the
// view in it, so the view never leaves its window. nullptr for any other MainWindow. Main thread.
GtkWidget* content_box_of(MainWindow& window);

// The window's place as the toolkit reports it now (main thread). Once the window is hidden the
// toolkit knows only the positions the program set itself, and the desktop has taken back the
// maximised state, so hide() keeps the place the window had just before.
WindowState toolkit_window_state(GtkWindow* window);

// The place the window had when hide() last hid it; nothing for any other MainWindow, or for a
// window that hide() never hid while it was visible (main thread).
std::optional<WindowState> place_before_hide(MainWindow& window);

}  // namespace pk::desktop
