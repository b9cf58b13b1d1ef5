// PNG files for the tests of image decoding: encoded from RGBA pixels, and a header that claims
// any size. Test code only.
#pragma once

#include <png.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/image.h"

namespace pk::testing {

// The image as PNG bytes (empty when libpng refuses).
inline std::string encode_png(const RgbaImage& image) {
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  png.width = image.width;
  png.height = image.height;
  png.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&png, nullptr, &size, 0, image.pixels.data(), 0, nullptr)) return {};
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&png, out.data(), &size, 0, image.pixels.data(), 0, nullptr)) return {};
  out.resize(size);
  return out;
}

// A width × height image of one colour.
inline RgbaImage solid_image(std::uint32_t width, std::uint32_t height, std::uint8_t r, std::uint8_t g,
                             std::uint8_t b, std::uint8_t a = 255) {
  RgbaImage image{width, height, {}};
  for (std::size_t i = 0; i < std::size_t{width} * height; ++i) image.pixels.insert(image.pixels.end(), {r, g, b, a});
  return image;
}

// A valid PNG whose header says width × height (its CRC recomputed) over the data of a 1 × 1
// picture: decoders read the size before they need the data.
inline std::string png_claiming(std::uint32_t width, std::uint32_t height) {
  std::string png = encode_png(solid_image(1, 1, 0, 0, 0));
  // Signature (8), IHDR length (4), "IHDR" (4), width, height, ...; the CRC covers type and data.
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) png[at + i] = static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
  };
  put32(16, width);
  put32(20, height);
  const auto crc = ::crc32(0, reinterpret_cast<const Bytef*>(png.data() + 12), 17);
  put32(29, static_cast<std::uint32_t>(crc));
  return png;
}

}  // namespace pk::testing
