#include "shell/tray.h"
#include "shell/tray_icon.h"

#include <gtest/gtest.h>

namespace pk::shell {
namespace {

std::uint8_t alpha(const RgbaImage& image, std::uint32_t col, std::uint32_t row) {
  return image.pixels[(std::size_t{row} * image.width + col) * 4 + 3];
}

TEST(TrayIconImage, ABlackOutlinedEnvelopeOnATransparentGround) {
  const RgbaImage image = tray_icon_image();
  ASSERT_EQ(image.width, 36u);
  ASSERT_EQ(image.height, 36u);
  ASSERT_EQ(image.pixels.size(), 36u * 36u * 4u);
  std::size_t opaque = 0, clear = 0;
  for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
    EXPECT_EQ(image.pixels[i] | image.pixels[i + 1] | image.pixels[i + 2], 0) << "pixel " << i / 4 << " is not black";
    opaque += image.pixels[i + 3] == 255;
    clear += image.pixels[i + 3] == 0;
  }
  // An outline: some of it fully covered, most of the square left clear.
  EXPECT_GT(opaque, 100u);
  EXPECT_GT(clear, 36u * 36u / 2);

  // The body's edges are drawn; inside the body below the flap, and all around it, stays clear.
  EXPECT_EQ(alpha(image, 18, 28), 255);  // bottom edge
  EXPECT_EQ(alpha(image, 3, 19), 255);   // left edge
  EXPECT_EQ(alpha(image, 32, 19), 255);  // right edge
  EXPECT_EQ(alpha(image, 18, 20), 255);  // where the flap lines meet
  EXPECT_EQ(alpha(image, 18, 25), 0);    // inside, below the flap
  EXPECT_EQ(alpha(image, 0, 0), 0);
  EXPECT_EQ(alpha(image, 35, 35), 0);
  EXPECT_EQ(alpha(image, 18, 2), 0);  // above the envelope

  // Mirror-symmetric about the vertical middle.
  for (std::uint32_t row = 0; row < 36; ++row)
    for (std::uint32_t col = 0; col < 18; ++col)
      EXPECT_EQ(alpha(image, col, row), alpha(image, 35 - col, row)) << col << "," << row;
}

}  // namespace
}  // namespace pk::shell

namespace pk::shell {
namespace {

TEST(TrayIconFingerprint, Fnv1a64OfTheBytes) {
  EXPECT_EQ(fnv1a64_hex({}), "cbf29ce484222325");
  EXPECT_EQ(fnv1a64_hex({'a'}), "af63dc4c8601ec8c");
  EXPECT_EQ(fnv1a64_hex({'f', 'o', 'o', 'b', 'a', 'r'}), "85944171f73967e8");
}

}  // namespace
}  // namespace pk::shell
