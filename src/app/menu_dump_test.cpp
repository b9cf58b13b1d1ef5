/*
 * Checks how a nested menu becomes a flat list of lines: the order, the indent, the mark of each
 * kind, and what empty lists give.
 */
#include "app/menu_dump.h"

#include <gtest/gtest.h>

namespace pk::app {
namespace {

using K = MenuEntryInfo::Kind;

TEST(MenuDump, DepthFirstWithMarks) {
  const std::vector<MenuEntryInfo> menu = {
      {K::kSubmenu, "Файл", "", {{K::kPlain, "Открыть", "open", {}}, {K::kSystem, "", "", {}},
                                 {K::kSubmenu, "Ещё", "", {{K::kCheck, "Тёмная", "", {}}}}}},
      {K::kIcon, "Значок", "", {}},
      {K::kSubmenu, "Пусто", "", {}},
  };
  // The system entry's empty text leaves four blanks after the colon: one fixed, two for depth 1,
  // one from the mark. A submenu without entries still gives its bracketed line.
  EXPECT_EQ(menu_dump_lines("app", menu), (std::vector<std::string>{
                                              "menu app: [Файл]",
                                              "menu app:   Открыть (open)",
                                              "menu app:    (system)",
                                              "menu app:   [Ещё]",
                                              "menu app:     Тёмная (check)",
                                              "menu app: Значок (icon)",
                                              "menu app: [Пусто]",
                                          }));
  EXPECT_TRUE(menu_dump_lines("tray", {}).empty());
}

}  // namespace
}  // namespace pk::app
