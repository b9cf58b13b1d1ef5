/*
 * Tests the icon code at both ends: two-pixel images written by hand pin the pixel conversion, and
 * calls by metric run the embedded PNG through decoding, scaling and that same conversion.
 */
#include "config/window_icon.h"

#include <gtest/gtest.h>

namespace pk::config {
namespace {

TEST(WindowIcon, MetricBelowOneCountsAs32) {
  EXPECT_EQ(icon_size_for_metric(0), 32u);
  EXPECT_EQ(icon_size_for_metric(-4), 32u);
  EXPECT_EQ(icon_size_for_metric(48), 48u);
  const auto icon = default_window_icon(0);
  ASSERT_TRUE(icon.has_value());
  EXPECT_EQ(icon->width, 32u);
  EXPECT_EQ(icon->height, 32u);
  EXPECT_EQ(icon->pixels.size(), 32u * 32u * 4u);
  // The mark's corners are rounded: the top-left pixel is transparent, the centre opaque.
  EXPECT_EQ(icon->pixels[3], 0);
  // Rows are 32 pixels of 4 bytes, so pixel (16, 16) is number 528 and its alpha is byte 2115.
  EXPECT_EQ(icon->pixels[(16 * 32 + 16) * 4 + 3], 255);
  EXPECT_EQ(default_window_icon(24)->width, 24u);
}

TEST(WindowIcon, NoAlphaTakesTheMaskAndChannelsSwap) {
  // Two pixels in blue-green-red-alpha, neither with alpha; mask 0 → opaque, else transparent.
  const std::uint8_t bgra[] = {1, 2, 3, 0, 4, 5, 6, 0};
  const std::uint8_t mask[] = {0, 1};
  const auto img = icon_pixels_to_rgba(2, 1, bgra, mask);
  ASSERT_TRUE(img.has_value());
  EXPECT_EQ(img->pixels, (std::vector<std::uint8_t>{3, 2, 1, 255, 6, 5, 4, 0}));
}

TEST(WindowIcon, AnyAlphaKeepsItsOwnAlphaEverywhere) {
  const std::uint8_t bgra[] = {1, 2, 3, 0, 4, 5, 6, 7};
  // Read as a mask this would make both pixels opaque; the single alpha of 7 keeps it unread, so
  // the first pixel stays at 0.
  const std::uint8_t mask[] = {0, 0};
  const auto img = icon_pixels_to_rgba(2, 1, bgra, mask);
  ASSERT_TRUE(img.has_value());
  EXPECT_EQ(img->pixels, (std::vector<std::uint8_t>{3, 2, 1, 0, 6, 5, 4, 7}));
  // Three pixels need 12 bytes and only 8 are given.
  EXPECT_FALSE(icon_pixels_to_rgba(3, 1, bgra, mask).has_value());
}

}  // namespace
}  // namespace pk::config
