/*
 * Builds GTK menu widgets from menu entries, recursing so that a submenu's items are made by the
 * same function. A click and a bound accelerator both raise "activate", whose handler passes the
 * item's own copy of the id to the callback shared by the whole tree. Accelerator text is parsed
 * in the menu model first and only then mapped to a GDK key and modifier mask.
 */
#include "desktop/menu_items_gtk.h"

#include <gtk/gtk.h>

#include <string>

#include "desktop/menu_bar_gtk.h"

namespace pk::desktop {

namespace {

// What one item's activate handler needs; freed with the handler.
struct ItemHandler {
  std::shared_ptr<MenuActivated> on_activate;
  std::string id;
};

void on_item_activate(GtkMenuItem*, gpointer data) {
  const auto* h = static_cast<const ItemHandler*>(data);
  // Both the pointer and the function it holds may be empty; activation then does nothing.
  if (h->on_activate && *h->on_activate) (*h->on_activate)(h->id);
}

}  // namespace

bool toolkit_accelerator(const Accelerator& accelerator, unsigned* keyval, unsigned* modifiers) {
  guint key = 0;
  const char* text = accelerator.key.c_str();
  // A single character is looked up by code point, since GDK names punctuation in words ("," is
  // "comma"). It is lower-cased so that "Ctrl+Q" binds q with Control and does not ask for Shift.
  // Longer texts such as "F5" are key names.
  if (g_utf8_strlen(text, -1) == 1) {
    key = gdk_unicode_to_keyval(g_unichar_tolower(g_utf8_get_char(text)));
  } else {
    key = gdk_keyval_from_name(text);
  }
  if (key == 0 || key == GDK_KEY_VoidSymbol) return false;
  guint mods = 0;
  if (accelerator.modifiers & kModControl) mods |= GDK_CONTROL_MASK;
  if (accelerator.modifiers & kModShift) mods |= GDK_SHIFT_MASK;
  if (accelerator.modifiers & kModAlt) mods |= GDK_MOD1_MASK;
  if (accelerator.modifiers & kModSuper) mods |= GDK_SUPER_MASK;
  // The outputs are written only after this last check, so a false return leaves them untouched.
  if (!gtk_accelerator_valid(key, static_cast<GdkModifierType>(mods))) return false;
  *keyval = key;
  *modifiers = mods;
  return true;
}

GtkWidget* make_menu_item_widget(const MenuEntry& entry, const std::shared_ptr<MenuActivated>& on_activate,
                                 GtkAccelGroup* accel_group) {
  if (entry.kind == MenuEntryKind::separator) return gtk_separator_menu_item_new();
  GtkWidget* item = gtk_menu_item_new_with_label(entry.text.c_str());
  gtk_widget_set_sensitive(item, entry.enabled ? TRUE : FALSE);
  if (entry.kind == MenuEntryKind::submenu) {
    GtkWidget* submenu = gtk_menu_new();
    if (accel_group != nullptr) gtk_menu_set_accel_group(GTK_MENU(submenu), accel_group);
    for (const auto& child : entry.entries)
      gtk_menu_shell_append(GTK_MENU_SHELL(submenu), make_menu_item_widget(child, on_activate, accel_group));
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), submenu);
    return item;
  }
  g_object_set_data_full(G_OBJECT(item), kMenuItemIdKey, g_strdup(entry.id.c_str()), g_free);
  // The handler data is deleted when the closure goes, at the latest with the item, and until then
  // its shared_ptr keeps the callback alive.
  g_signal_connect_data(
      item, "activate", G_CALLBACK(on_item_activate), new ItemHandler{on_activate, entry.id},
      [](gpointer data, GClosure*) { delete static_cast<ItemHandler*>(data); }, GConnectFlags(0));
  unsigned key = 0, mods = 0;
  // An accelerator that cannot be parsed or mapped is skipped, and the item still works by click.
  if (accel_group != nullptr && !entry.accelerator.empty()) {
    const auto parsed = parse_accelerator(entry.accelerator);
    if (parsed && toolkit_accelerator(*parsed, &key, &mods))
      gtk_widget_add_accelerator(item, "activate", accel_group, key, static_cast<GdkModifierType>(mods),
                                 GTK_ACCEL_VISIBLE);
  }
  return item;
}

}  // namespace pk::desktop
