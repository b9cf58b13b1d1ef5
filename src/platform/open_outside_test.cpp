#include "platform/open_outside.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "platform/testing/fake_xdg_open.h"

namespace pk::platform {
namespace {

TEST(OpenOutside, StartsXdgOpenWithTheTargetAsItsOneArgumentAndNoShell) {
  FakeXdgOpen fake;
  const std::string marker = (fake.dir() / "expanded").string();
  const std::string tricky = "https://example.invalid/a b?x=1&y=$(touch " + marker + ")`touch " + marker + "`;'\"";
  EXPECT_EQ(open_outside(tricky), std::nullopt);
  EXPECT_EQ(open_outside("/tmp/a folder"), std::nullopt);
  ASSERT_TRUE(fake.wait_for_calls(2));
  auto calls = fake.calls();
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::vector<std::string>>{{"/tmp/a folder"}, {tricky}}));
  EXPECT_FALSE(std::filesystem::exists(marker)) << "the target went through a shell";
}

TEST(OpenOutside, ATargetWithANulIsRefusedBeforeAnythingStarts) {
  FakeXdgOpen fake;
  const auto error = open_outside(std::string("https://example.invalid/\0 --evil", 32));
  ASSERT_TRUE(error.has_value());
  EXPECT_NE(error->find("NUL"), std::string::npos) << *error;
  EXPECT_TRUE(fake.calls().empty());
}

TEST(OpenOutside, AMissingProgramIsAnError) {
  const char* path = std::getenv("PATH");
  const std::string old = path != nullptr ? path : "";
  ::setenv("PATH", "/nonexistent-folder", 1);
  const auto error = open_outside("https://example.invalid/");
  ::setenv("PATH", old.c_str(), 1);
  ASSERT_TRUE(error.has_value());
  EXPECT_NE(error->find("xdg-open"), std::string::npos) << *error;
}

}  // namespace
}  // namespace pk::platform
