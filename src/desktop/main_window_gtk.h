// The toolkit objects behind a main window built by build_main_window, for code of this layer
// that works on the web view directly (the page bridge, window tests).
#pragma once

#include "desktop/main_window.h"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace pk::desktop {

// The web view and the window of a toolkit main window; nullptr for any other MainWindow.
// Use them on the main thread only.
WebKitWebView* web_view_of(MainWindow& window);
GtkWindow* gtk_window_of(MainWindow& window);

}  // namespace pk::desktop
