// RGBA images decoded from PNG (window, tray and holiday icons).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace pk {

// Rows top to bottom, four bytes a pixel in the order red, green, blue, alpha (not premultiplied).
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

// Decodes a PNG of any colour type and depth to 8-bit RGBA; nothing when the bytes are not a PNG
// or are damaged.
std::optional<RgbaImage> decode_png_rgba(std::span<const std::uint8_t> bytes);

}  // namespace pk
