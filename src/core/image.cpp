/*
 * Decodes with libpng's simplified API in two steps, header and then pixels, so that the pixel
 * limit can refuse a picture in between, before its buffer exists.
 */
#include "core/image.h"

#include <png.h>

#include <cstring>

namespace pk {

std::optional<RgbaImage> decode_png_rgba(std::span<const std::uint8_t> bytes, std::uint64_t max_pixels) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return std::nullopt;
  // Multiplied in 64 bits, since 70000 × 70000 would overflow 32.
  if (std::uint64_t{image.width} * image.height > max_pixels) {
    png_image_free(&image);
    return std::nullopt;
  }
  // Must precede PNG_IMAGE_SIZE, which depends on the format: 3 × 2 pixels give 24 bytes.
  image.format = PNG_FORMAT_RGBA;
  RgbaImage out;
  out.width = image.width;
  out.height = image.height;
  out.pixels.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  return out;
}

}  // namespace pk
