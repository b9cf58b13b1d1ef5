/*
 * Checks the version parser and the comparison against tables, and the built version constants
 * against each other.
 */
#include "core/version.h"

#include <gtest/gtest.h>

#include "build_info.h"

namespace pk {
namespace {

using V = std::vector<std::uint64_t>;

// 18446744073709551615 is 2^64 - 1, the largest value kept. An upper-case V is not dropped, so V1
// is no number and reads as 0.
TEST(ParseVersion, Table) {
  const struct {
    const char* text;
    V want;
  } cases[] = {
      {"", {0}},
      {"vvv", {0}},
      {"1..2", {1, 0, 2}},
      {"99999999999999999999.1", {0, 1}},
      {"18446744073709551615", {18446744073709551615ull}},
      {"v0.10.0", {0, 10, 0}},
      {"V1.0", {0, 0}},
      {"1.2.3.4", {1, 2, 3}},
      {"1.2.3-beta", {1, 2, 3}},
      {"1.2-rc+5", {1, 2, 0}},
      {"1.", {1, 0}},
      {" 1.2", {0, 2}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_version(c.text), c.want) << '"' << c.text << '"';
}

TEST(IsNewerVersion, Table) {
  const struct {
    const char* a;
    const char* b;
    bool want;
  } cases[] = {
      {"0.9.9", "0.10.0", true},  {"0.10.0", "0.10.0", false}, {"v0.10.0", "0.10.1", true},
      {"1.0", "1.0.0", true},     {"1.0.0", "1.0", false},     {"1.2.3", "1.2.3.4", false},
      {"1.2.3", "1.2.3-beta", false}, {"V1.0", "0.5", true},   {"1.x", "1.0.1", true},
      {"", "0.0.1", true},        {"1.10.0", "1.9.9", false},  {"1.9.9", "1.10.0", true},
      {"vv2.0", "2.0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_newer_version(c.a, c.b), c.want) << c.a << " → " << c.b;
}

TEST(Version, ProgramVersionIsTheBuiltOne) {
  EXPECT_STREQ(build::kVersion, "0.10.0");
  // Ties the text to the three numeric constants, so a change to one alone fails.
  EXPECT_EQ(parse_version(build::kVersion), (V{build::kVersionMajor, build::kVersionMinor, build::kVersionPatch}));
}

}  // namespace
}  // namespace pk
