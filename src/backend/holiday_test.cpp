/*
 * Follows an icon path through both steps that turn it into a picture: holiday_icon_candidate
 * judges path, name, type and size, then load_holiday_icon reads and decodes the file it returned.
 * The first test fills a temporary folder with good and bad files and runs a table of paths
 * through the two in that order, loading just the paths that gave a candidate. The second calls
 * the loader directly, because the limits on width and height are applied there.
 */
#include "backend/holiday.h"

#include <gtest/gtest.h>

#include "core/png_test_support.h"
#include "platform/testing/temp_dir.h"

namespace pk::backend {
namespace {

namespace fs = std::filesystem;

TEST(HolidayIcon, OnlyAPlainPngIconFileInsideThemesIsUsed) {
  pk::testing::TempDir dir;
  const fs::path themes = dir.path() / "themes";
  const RgbaImage picture = pk::testing::solid_image(4, 4, 200, 0, 0);
  const std::string png = pk::testing::encode_png(picture);
  pk::testing::write_text(themes / "icon-ny.png", png);
  pk::testing::write_text(themes / "holiday.png", png);
  pk::testing::write_text(dir.path() / "icon-out.png", png);
  // The link resolves to "icon-out.png", a name that passes the prefix and suffix checks, so the
  // refusal has to come from the containment check.
  fs::create_symlink(dir.path() / "icon-out.png", themes / "icon-link.png");
  fs::create_symlink(themes / "icon-ny.png", themes / "icon-alias.png");
  fs::create_directory(themes / "icon-dir.png");
  pk::testing::write_text(themes / "icon-big.png", std::string(kMaxHolidayIconBytes + 1, 'x'));
  pk::testing::write_text(themes / "icon-limit.png", std::string(kMaxHolidayIconBytes, 'x'));
  pk::testing::write_text(themes / "icon-text.png", "not a png");
  // Four bytes, fewer than the eight of the signature: the loader must compare lengths before it
  // compares bytes.
  pk::testing::write_text(themes / "icon-short.png", "\x89PNG");
  // 30000 × 30000 is 900,000,000 pixels against the 262,144 the decoder is allowed.
  pk::testing::write_text(themes / "icon-huge.png", pk::testing::png_claiming(30000, 30000));
  pk::testing::write_text(themes / "Icon-caps.png", png);

  const struct {
    std::string icon;
    // Just the file name of this path is compared; the loop puts the canonical folder in front of
    // it.
    std::optional<fs::path> candidate;
    bool loads;
  } cases[] = {
      {(themes / "icon-ny.png").string(), themes / "icon-ny.png", true},
      {(themes / "sub" / ".." / "icon-ny.png").string(), std::nullopt, false},  // "sub" does not exist
      {(themes / "." / "icon-ny.png").string(), themes / "icon-ny.png", true},
      {(themes / "icon-alias.png").string(), themes / "icon-ny.png", true},  // a link that stays inside
      {(themes / "holiday.png").string(), std::nullopt, false},
      {(themes / "Icon-caps.png").string(), std::nullopt, false},
      {(dir.path() / "icon-out.png").string(), std::nullopt, false},
      {(themes / "icon-link.png").string(), std::nullopt, false},  // a link out of themes
      {(themes / "icon-dir.png").string(), std::nullopt, false},
      {(themes / "icon-missing.png").string(), std::nullopt, false},
      {(themes / "icon-big.png").string(), std::nullopt, false},  // 2,097,153 bytes
      {(themes / "icon-limit.png").string(), themes / "icon-limit.png", false},  // 2 MiB, not a PNG
      {(themes / "icon-text.png").string(), themes / "icon-text.png", false},
      {(themes / "icon-short.png").string(), themes / "icon-short.png", false},
      {(themes / "icon-huge.png").string(), themes / "icon-huge.png", false},  // claims 30000 × 30000
  };
  // Candidates come back in canonical form, so the expected paths need the same base even when the
  // temporary folder is itself reached through a link.
  const fs::path real_themes = fs::canonical(themes);
  for (const auto& c : cases) {
    const auto found = holiday_icon_candidate(themes, c.icon);
    const std::optional<fs::path> want =
        c.candidate ? std::optional(real_themes / c.candidate->filename()) : std::nullopt;
    EXPECT_EQ(found, want) << c.icon;
    if (!found) continue;
    const auto image = load_holiday_icon(*found);
    EXPECT_EQ(image.has_value(), c.loads) << c.icon;
    if (image) {
      EXPECT_EQ(image->pixels, picture.pixels) << c.icon;
    }
  }
  // The icon exists and is valid, so the empty result comes from the themes folder that cannot be
  // resolved.
  EXPECT_FALSE(holiday_icon_candidate(dir.path() / "no-themes", (themes / "icon-ny.png").string()));
}

// A picture larger than an icon on either side is refused, not decoded to be copied and redrawn at
// every state change; the size is checked before the pixels are.
TEST(HolidayIcon, PicturesLargerThanAnIconAreRefused) {
  pk::testing::TempDir dir;
  const struct {
    std::uint32_t width, height;
    // 513 × 1 is 513 pixels, far below the pixel limit, so those two narrow rows are refused by
    // the side check alone.
    bool loads;
  } cases[] = {
      {kMaxHolidayIconSide, kMaxHolidayIconSide, true}, {32, 32, true},
      {kMaxHolidayIconSide + 1, 1, false},               {1, kMaxHolidayIconSide + 1, false},
      {4096, 4096, false},                               // 16 megapixels from a file of a few KiB
  };
  for (const auto& c : cases) {
    const fs::path file = dir.path() / ("icon-" + std::to_string(c.width) + "x" + std::to_string(c.height) + ".png");
    pk::testing::write_text(file, pk::testing::encode_png(pk::testing::solid_image(c.width, c.height, 0, 90, 200)));
    // Rules out the byte limit as the reason for a refusal.
    ASSERT_LE(fs::file_size(file), kMaxHolidayIconBytes) << file;
    const auto image = load_holiday_icon(file);
    EXPECT_EQ(image.has_value(), c.loads) << c.width << " × " << c.height;
    if (image) {
      EXPECT_EQ(image->width, c.width);
    }
  }
}

}  // namespace
}  // namespace pk::backend
