/*
 * Pins the exact English texts for two known errno values and the numbered text for an unknown
 * one.
 */
#include "platform/error_text.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace pk::platform {
namespace {

TEST(ErrorText, KnownAndUnknownValues) {
  EXPECT_EQ(error_text(ENOENT), "No such file or directory");
  EXPECT_EQ(error_text(EACCES), "Permission denied");
  EXPECT_EQ(error_text(99999), "Unknown error 99999");
}

}  // namespace
}  // namespace pk::platform
