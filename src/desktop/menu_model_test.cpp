/*
 * Checks accelerator parsing against a table of accepted and rejected texts, then takes one tray
 * item through its moves in and out of the menu. The second test is a single sequence: each step
 * relies on the lists as the previous one left them.
 */
#include "desktop/menu_model.h"

#include <gtest/gtest.h>

namespace pk::desktop {
namespace {

TEST(ParseAccelerator, ModifiersAndOneKey) {
  struct Case {
    const char* text;
    std::optional<Accelerator> expected;
  };
  const Case cases[] = {
      {"Ctrl+Q", Accelerator{kModControl, "Q"}},
      {"Ctrl+,", Accelerator{kModControl, ","}},
      {"ctrl+1", Accelerator{kModControl, "1"}},
      {"F5", Accelerator{0, "F5"}},
      {"Shift+Alt+F1", Accelerator{kModShift | kModAlt, "F1"}},
      {"Control+Super+K", Accelerator{kModControl | kModSuper, "K"}},
      {"Ctrl++", Accelerator{kModControl, "+"}},
      {"+", Accelerator{0, "+"}},
      {"", std::nullopt},
      {"Ctrl+", std::nullopt},
      {"+Q", std::nullopt},
      {"Ctrl+Ctrl+Q", std::nullopt},
      {"Hyper+Q", std::nullopt},
      {"Ctrl++Q", std::nullopt},
  };
  // The text is streamed so that a failure names its case.
  for (const auto& c : cases) EXPECT_EQ(parse_accelerator(c.text), c.expected) << c.text;
}

TEST(TrayMenuModel, ItemsMoveBetweenTheMenuAndTheDetachedOnesAndKeepTheirState) {
  const MenuEntry a{.id = "a", .text = "A"}, b{.id = "b", .text = "B"}, sep{.kind = MenuEntryKind::separator};
  TrayMenuModel model({a, sep, b}, {MenuEntry{.id = "u", .text = "U"}});
  ASSERT_NE(model.find("u"), nullptr);
  // Edited while detached; the later checks expect the new text after each move into the menu.
  model.find("u")->text = "U2";

  // The menu a, separator, b becomes a, separator, u, b, so "u" is found at index 2 below.
  EXPECT_EQ(model.insert("u", 2), 2u);
  EXPECT_EQ(model.insert("u", 0), std::nullopt);  // in the menu already
  EXPECT_EQ(model.entries().at(2).text, "U2");
  EXPECT_TRUE(model.remove("u"));
  EXPECT_FALSE(model.remove("u"));
  EXPECT_EQ(model.entries().size(), 3u);
  EXPECT_EQ(model.insert("u", 50), 3u);  // clamped to the end
  EXPECT_EQ(model.entries().back().text, "U2");
  EXPECT_EQ(model.find("missing"), nullptr);
  EXPECT_FALSE(model.remove(""));  // a separator has no id to be taken by
}

}  // namespace
}  // namespace pk::desktop
