/*
 * Runs the parser and the decision over tables of inputs with their expected answers, then checks
 * the fixed answer for this desktop.
 */
#include "shell/glass.h"

#include <gtest/gtest.h>

namespace pk::shell {
namespace {

TEST(Glass, BuildNumberText) {
  // The case with a NUL inside is built with its length, 13 units, because a plain literal would
  // end at the NUL and leave nothing to cut off.
  struct Case {
    std::u16string text;
    std::optional<std::uint32_t> expected;
  } cases[] = {
      {u"22000", 22000},
      {u"  22631 \t", 22631},
      {u"\u00a022000\u3000", 22000},
      {u"+22000", 22000},
      {std::u16string(u"22000\0garbage", 13), 22000},
      {u"4294967295", 4294967295u},
      {u"4294967296", std::nullopt},
      {u"22000.1", std::nullopt},
      {u"22000a", std::nullopt},
      {u"++22000", std::nullopt},
      {u"-22000", std::nullopt},
      {u"+", std::nullopt},
      {u"", std::nullopt},
      {u"   ", std::nullopt},
      {u"2 2000", std::nullopt},
      {u"\uff12\uff12\uff10\uff10\uff10", std::nullopt},  // full-width digits are not digits here
      {std::u16string(u"22000") + char16_t(0xd800), std::nullopt},  // a lone surrogate: not UTF-16
  };
  // The failure message narrows each unit to a char, so texts outside ASCII print garbled there;
  // the comparison is not affected.
  for (const auto& c : cases)
    EXPECT_EQ(parse_build_number(c.text), c.expected) << std::string(c.text.begin(), c.text.end());
}

TEST(Glass, Decision) {
  struct Case {
    std::optional<std::uint32_t> transparency, build;
    bool glass;
  } cases[] = {
      {1, 22000, true},      {std::nullopt, 22000, true}, {0, 22000, false}, {1, 21999, false},
      {std::nullopt, 21999, false}, {1, std::nullopt, false}, {7, 26100, true}, {std::nullopt, std::nullopt, false},
  };
  // In the message 99 marks an absent transparency and 0 an absent build number.
  for (const auto& c : cases)
    EXPECT_EQ(glass_wanted(c.transparency, c.build), c.glass)
        << c.transparency.value_or(99) << " " << c.build.value_or(0);
}

TEST(Glass, OffOnThisDesktop) { EXPECT_FALSE(decide_glass()); }

}  // namespace
}  // namespace pk::shell
