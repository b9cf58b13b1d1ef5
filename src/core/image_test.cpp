#include "core/image.h"

#include <gtest/gtest.h>

#include "core/png_test_support.h"

namespace pk {
namespace {

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(DecodePng, RoundTripAndRefusals) {
  const RgbaImage image = testing::solid_image(3, 2, 10, 20, 30, 40);
  const std::string png = testing::encode_png(image);
  const auto decoded = decode_png_rgba(bytes_of(png));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 3u);
  EXPECT_EQ(decoded->height, 2u);
  EXPECT_EQ(decoded->pixels, image.pixels);

  EXPECT_FALSE(decode_png_rgba(bytes_of("not a png at all")));
  EXPECT_FALSE(decode_png_rgba(bytes_of(png.substr(0, png.size() / 2)))) << "cut short";
  // The pixel limit counts width × height: 6 pixels pass a limit of 6, not one of 5.
  EXPECT_TRUE(decode_png_rgba(bytes_of(png), 6));
  EXPECT_FALSE(decode_png_rgba(bytes_of(png), 5));
  // A header claiming 30000 × 30000 (3.6 GB of RGBA) is refused before anything is allocated.
  const std::string huge = testing::png_claiming(30000, 30000);
  EXPECT_LT(huge.size(), 200u);
  png_image header;
  std::memset(&header, 0, sizeof header);
  header.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_memory(&header, huge.data(), huge.size())) << "the header reads";
  EXPECT_EQ(header.width, 30000u);
  png_image_free(&header);
  EXPECT_FALSE(decode_png_rgba(bytes_of(huge)));
}

}  // namespace
}  // namespace pk
