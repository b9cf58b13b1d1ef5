// Menus as plain data: what the shell asks the toolkit to show in the menu bar and in the tray
// menu, and what it reads back (the self-test dump). No toolkit type appears here.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pk::desktop {

enum class MenuEntryKind { item, separator, submenu };

// One entry of a menu. Items carry the id that their activation reports; a submenu carries its
// own entries. Texts are shown as given (no mnemonics).
struct MenuEntry {
  MenuEntryKind kind = MenuEntryKind::item;
  std::string id;           // items only
  std::string text;         // items and submenus
  std::string accelerator;  // items only: as shown, e.g. "Ctrl+Q", "F5"; empty for none
  bool enabled = true;
  std::vector<MenuEntry> entries;  // submenus only

  friend bool operator==(const MenuEntry&, const MenuEntry&) = default;
};

// Called on the main thread with the id of the item that was clicked or whose accelerator was pressed.
using MenuActivated = std::function<void(const std::string& id)>;

// Modifier keys of an accelerator.
enum AcceleratorModifier : std::uint8_t {
  kModControl = 1,
  kModShift = 2,
  kModAlt = 4,
  kModSuper = 8,
};

// An accelerator read from its shown text: the modifiers and the key's name as written ("Q", ",",
// "F5").
struct Accelerator {
  std::uint8_t modifiers = 0;
  std::string key;
  friend bool operator==(const Accelerator&, const Accelerator&) = default;
};

// Reads "Ctrl+Q", "Ctrl+,", "Shift+Alt+F5", "F1": modifiers (Ctrl or Control, Shift, Alt, Super;
// letter case ignored) joined by "+" before one key. Nothing for an empty text, an unknown
// modifier, a modifier twice, or a missing key.
std::optional<Accelerator> parse_accelerator(std::string_view text);

// A tray menu as data: the entries in the menu, in order, and the items made with it but kept out
// of it. Not thread-safe: its owner locks.
class TrayMenuModel {
 public:
  TrayMenuModel(std::vector<MenuEntry> entries, std::vector<MenuEntry> detached);

  // The item with this id, in the menu or out of it; nullptr when there is none.
  MenuEntry* find(std::string_view id);
  // Moves an item that is out of the menu into it at the position (clamped to the end); the
  // position it took, or nothing when no item of that id is out of the menu.
  std::optional<std::size_t> insert(std::string_view id, std::size_t position);
  // Takes an item out of the menu; false when it is not in the menu.
  bool remove(std::string_view id);

  const std::vector<MenuEntry>& entries() const { return entries_; }

 private:
  std::vector<MenuEntry> entries_;
  std::vector<MenuEntry> detached_;
};

}  // namespace pk::desktop
