// The toolkit objects behind a menu bar made by make_menu_bar, for tests of this layer and of the
// shell that look at the widgets or press accelerators.
#pragma once

#include "desktop/menu_bar.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkAccelGroup GtkAccelGroup;

namespace pk::desktop {

// Object-data key under which every menu item widget keeps its id (a NUL-terminated string).
inline constexpr const char* kMenuItemIdKey = "pk-menu-id";

// The menu bar widget now in the window and the accelerator group bound to the window with it;
// nullptr before the first set_menus or for any other MenuBar. Main thread only.
GtkWidget* menu_bar_widget_of(MenuBar& bar);
GtkAccelGroup* menu_bar_accel_group_of(MenuBar& bar);

}  // namespace pk::desktop
