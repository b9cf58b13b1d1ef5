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

// The most pixels decode_png_rgba gives by default: 64 MiB of RGBA. A small file can claim a
// picture of gigabytes; the size in its header is checked before any memory is taken.
inline constexpr std::uint64_t kMaxDecodedPixels = 16ull * 1024 * 1024;

// Decodes a PNG of any colour type and depth to 8-bit RGBA; nothing when the bytes are not a PNG,
// are damaged, or claim more than max_pixels pixels (width × height).
std::optional<RgbaImage> decode_png_rgba(std::span<const std::uint8_t> bytes,
                                         std::uint64_t max_pixels = kMaxDecodedPixels);

}  // namespace pk
