// Menu item widgets made from menu entries, shared by the menu bar and the tray menu.
#pragma once

#include <memory>

#include "desktop/menu_model.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkAccelGroup GtkAccelGroup;

namespace pk::desktop {

// A new (floating) widget for the entry: a separator, an item labelled with its text (no mnemonic)
// whose activation calls on_activate with its id, or an item with a submenu of the entry's own
// entries. The item keeps its id under kMenuItemIdKey and is sensitive as the entry says. With an
// accelerator group, an item's readable accelerator is bound in it and shown. Main thread.
GtkWidget* make_menu_item_widget(const MenuEntry& entry, const std::shared_ptr<MenuActivated>& on_activate,
                                 GtkAccelGroup* accel_group);

// The toolkit's key and modifiers for an accelerator; false when the toolkit has no such key or
// refuses the combination.
bool toolkit_accelerator(const Accelerator& accelerator, unsigned* keyval, unsigned* modifiers);

}  // namespace pk::desktop
