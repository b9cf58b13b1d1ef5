// The self-test run's listing of a menu in desktop.log: one line per entry, depth first.
#pragma once

#include <string>
#include <vector>

#include "core/log.h"
#include "shell/core.h"

namespace pk::app {

struct MenuEntryInfo {
  enum class Kind { kPlain, kSubmenu, kSystem, kCheck, kIcon };
  Kind kind = Kind::kPlain;
  std::string text;
  std::string id;                       // plain items
  std::vector<MenuEntryInfo> children;  // submenus
};

// "menu <label>: <two blanks per depth><text> (<id>)" for a plain item, "[<text>]" for a submenu
// (its entries follow one level deeper), " (system)", " (check)" or " (icon)" for the others.
std::vector<std::string> menu_dump_lines(const std::string& label, const std::vector<MenuEntryInfo>& entries,
                                         unsigned depth = 0);

// Writes the lines to the log.
void dump_menus(const Log& log, const std::string& label, const std::vector<MenuEntryInfo>& entries);

// Writes Core's application menu and tray menu to desktop.log, then the line
// "tray icon: <fingerprint>" of the tray picture.
void dump_menus_of(shell::Core& core);

}  // namespace pk::app
