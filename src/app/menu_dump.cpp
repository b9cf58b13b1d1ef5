/*
 * Turns menus into indented text lines for the log. dump_menus_of takes the entries of the menu
 * bar and the tray, entry_infos converts them recursively to MenuEntryInfo, and menu_dump_lines
 * flattens that tree into lines which dump_menus writes one by one. The conversion yields plain,
 * submenu and system kinds; the check and icon marks appear for callers that fill in MenuEntryInfo
 * themselves.
 */
#include "app/menu_dump.h"

#include "backend/backend.h"
#include "core/log.h"
#include "desktop/menu_bar.h"
#include "desktop/system_tray.h"
#include "shell/menu.h"
#include "shell/tray.h"

namespace pk::app {

std::vector<std::string> menu_dump_lines(const std::string& label, const std::vector<MenuEntryInfo>& entries,
                                         unsigned depth) {
  std::vector<std::string> out;
  // The indent comes after the blank that follows the colon: at depth 1 under the label app, the
  // text starts after three blanks.
  const std::string prefix = "menu " + label + ": " + std::string(2 * depth, ' ');
  for (const auto& e : entries) {
    using K = MenuEntryInfo::Kind;
    switch (e.kind) {
      case K::kPlain: out.push_back(prefix + e.text + " (" + e.id + ")"); break;
      case K::kSubmenu: {
        out.push_back(prefix + "[" + e.text + "]");
        auto inner = menu_dump_lines(label, e.children, depth + 1);
        out.insert(out.end(), inner.begin(), inner.end());
        break;
      }
      case K::kSystem: out.push_back(prefix + e.text + " (system)"); break;
      case K::kCheck: out.push_back(prefix + e.text + " (check)"); break;
      case K::kIcon: out.push_back(prefix + e.text + " (icon)"); break;
    }
  }
  return out;
}

void dump_menus(const Log& log, const std::string& label, const std::vector<MenuEntryInfo>& entries) {
  for (const auto& line : menu_dump_lines(label, entries)) log.write(line);
}

namespace {

// The menu entries as the listing shows them.
std::vector<MenuEntryInfo> entry_infos(const std::vector<desktop::MenuEntry>& entries) {
  std::vector<MenuEntryInfo> out;
  for (const auto& e : entries) {
    switch (e.kind) {
      case desktop::MenuEntryKind::item: out.push_back({MenuEntryInfo::Kind::kPlain, e.text, e.id, {}}); break;
      // A separator has no text, so at depth 0 its line is the prefix followed directly by the
      // system mark.
      case desktop::MenuEntryKind::separator: out.push_back({MenuEntryInfo::Kind::kSystem, "", "", {}}); break;
      case desktop::MenuEntryKind::submenu:
        out.push_back({MenuEntryInfo::Kind::kSubmenu, e.text, "", entry_infos(e.entries)});
        break;
    }
  }
  return out;
}

}  // namespace

void dump_menus_of(shell::Core& core) {
  const Log& log = *core.log;
  if (const auto bar = core.menus->menu_bar.get()) dump_menus(log, "app", entry_infos(bar->menus()));
  if (auto tray = shell::tray_handles(core)) {
    if (tray->tray_icon) dump_menus(log, "tray", entry_infos(tray->tray_icon->entries()));
    // Written even when the tray handles hold no icon; only the entries depend on tray_icon.
    log.write("tray icon: " + shell::tray_icon_fingerprint(*tray));
  }
}

}  // namespace pk::app
