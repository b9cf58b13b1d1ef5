/*
 * Checks the shape and freshness of tokens, and equality for equal, differing, shorter and empty
 * texts.
 */
#include "core/token.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace pk {
namespace {

TEST(RandomHexToken, FortyEightLowercaseHexAndFresh) {
  std::set<std::string> seen;
  const std::regex form("^[0-9a-f]{48}$");
  for (int i = 0; i < 64; ++i) {
    const auto t = random_hex_token();
    EXPECT_TRUE(std::regex_match(t, form)) << t;
    seen.insert(t);
  }
  // The set drops duplicates, so a size of 64 means that no token came up twice.
  EXPECT_EQ(seen.size(), 64u);
}

TEST(ConstantTimeEqual, Table) {
  EXPECT_TRUE(constant_time_equal("", ""));
  EXPECT_TRUE(constant_time_equal("abc", "abc"));
  EXPECT_FALSE(constant_time_equal("abc", "abd"));
  EXPECT_FALSE(constant_time_equal("abc", "ab"));
  EXPECT_FALSE(constant_time_equal("", "a"));
}

}  // namespace
}  // namespace pk
