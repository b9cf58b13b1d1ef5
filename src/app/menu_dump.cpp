#include "app/menu_dump.h"

#include "core/log.h"

namespace pk::app {

std::vector<std::string> menu_dump_lines(const std::string& label, const std::vector<MenuEntryInfo>& entries,
                                         unsigned depth) {
  std::vector<std::string> out;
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

}  // namespace pk::app
