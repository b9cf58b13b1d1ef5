#include "shell/tray.h"
#include "shell/tray_icon.h"
#include "shell/tray_mark.h"

#include <gtest/gtest.h>

#include <cmath>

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

// The picture laid over a panel of one grey: how many of its pixels differ from the panel by more
// than a third of the range, that is, stand out to the eye.
std::size_t pixels_that_stand_out(const RgbaImage& image, int panel) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
    const double a = image.pixels[i + 3] / 255.0;
    const double grey = (0.2126 * image.pixels[i] + 0.7152 * image.pixels[i + 1] + 0.0722 * image.pixels[i + 2]);
    n += std::abs(grey * a + panel * (1 - a) - panel) > 85 ? 1 : 0;
  }
  return n;
}

TEST(TrayPicture, EveryStateReadsOnALightAndADarkPanel) {
  // A holiday picture as dark as the panel: a disc on a transparent ground.
  RgbaImage dark_holiday{36, 36, {}};
  for (int row = 0; row < 36; ++row)
    for (int col = 0; col < 36; ++col) {
      const bool in_disc = std::hypot(col + 0.5 - 18, row + 0.5 - 18) <= 14;
      dark_holiday.pixels.insert(dark_holiday.pixels.end(), {40, 40, 50, static_cast<std::uint8_t>(in_disc ? 255 : 0)});
    }
  for (const RgbaImage& base : {tray_icon_image(), dark_holiday}) {
    for (const auto state : {backend::TrayState::idle, backend::TrayState::working, backend::TrayState::paused,
                             backend::TrayState::attention}) {
      const RgbaImage shown = tray_picture(base, state);
      ASSERT_EQ(shown.pixels.size(), base.pixels.size());
      // A dark panel (#303030) and a light one: the envelope, or the holiday picture's edge and
      // the mark, stand out on both.
      for (const int panel : {0x30, 0xF0})
        EXPECT_GT(pixels_that_stand_out(shown, panel), 60u) << "state " << int(state) << " on " << panel;
    }
  }
  // The halo stays near the lines: the corners of our picture stay clear.
  const RgbaImage shown = tray_picture(tray_icon_image(), backend::TrayState::idle);
  EXPECT_EQ(alpha(shown, 0, 0), 0);
  EXPECT_EQ(alpha(shown, 35, 35), 0);
  EXPECT_EQ(alpha(shown, 10, 22), 0);  // inside the body, below the flap
  // The lines themselves stay black.
  EXPECT_EQ(shown.pixels[(std::size_t{28} * 36 + 18) * 4], 0);
  EXPECT_EQ(alpha(shown, 18, 28), 255);

  RgbaImage odd{3, 3, {1, 2, 3}};  // pixels that do not match the size: left alone
  add_light_outline(odd);
  EXPECT_EQ(odd.pixels, (std::vector<std::uint8_t>{1, 2, 3}));
}

}  // namespace
}  // namespace pk::shell
