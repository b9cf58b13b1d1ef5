#include "config/window_icon.h"

#include <cstddef>

extern const unsigned char pk_icon_16[], pk_icon_24[], pk_icon_32[], pk_icon_48[], pk_icon_64[], pk_icon_256[];
extern const std::size_t pk_icon_16_size, pk_icon_24_size, pk_icon_32_size, pk_icon_48_size, pk_icon_64_size,
    pk_icon_256_size;

namespace pk::config {

std::uint32_t icon_size_for_metric(int metric) { return metric < 1 ? 32u : static_cast<std::uint32_t>(metric); }

std::optional<RgbaImage> icon_pixels_to_rgba(std::uint32_t width, std::uint32_t height,
                                             std::span<const std::uint8_t> bgra,
                                             std::span<const std::uint8_t> mask) {
  const std::size_t count = static_cast<std::size_t>(width) * height;
  if (bgra.size() != count * 4) return std::nullopt;
  RgbaImage out{width, height, std::vector<std::uint8_t>(bgra.begin(), bgra.end())};
  bool any_alpha = false;
  for (std::size_t i = 0; i < count && !any_alpha; ++i) any_alpha = out.pixels[i * 4 + 3] != 0;
  if (!any_alpha) {
    if (mask.size() != count) return std::nullopt;
    for (std::size_t i = 0; i < count; ++i) out.pixels[i * 4 + 3] = mask[i] == 0 ? 255 : 0;
  }
  for (std::size_t i = 0; i < count; ++i) std::swap(out.pixels[i * 4], out.pixels[i * 4 + 2]);
  return out;
}

namespace {

std::span<const std::uint8_t> embedded_icon(std::uint32_t size) {
  struct Entry {
    std::uint32_t size;
    const unsigned char* data;
    const std::size_t* length;
  };
  static const Entry entries[] = {{16, pk_icon_16, &pk_icon_16_size},  {24, pk_icon_24, &pk_icon_24_size},
                                  {32, pk_icon_32, &pk_icon_32_size},  {48, pk_icon_48, &pk_icon_48_size},
                                  {64, pk_icon_64, &pk_icon_64_size},  {256, pk_icon_256, &pk_icon_256_size}};
  // The smallest image at least as large as asked for, else the largest.
  for (const auto& e : entries)
    if (e.size >= size) return {e.data, *e.length};
  return {entries[5].data, *entries[5].length};
}

// Nearest-neighbour scaling to the asked size (the embedded images are already at common sizes).
RgbaImage scale_to(const RgbaImage& in, std::uint32_t size) {
  if (in.width == size && in.height == size) return in;
  RgbaImage out{size, size, std::vector<std::uint8_t>(static_cast<std::size_t>(size) * size * 4)};
  for (std::uint32_t y = 0; y < size; ++y)
    for (std::uint32_t x = 0; x < size; ++x) {
      const std::size_t sx = static_cast<std::size_t>(x) * in.width / size;
      const std::size_t sy = static_cast<std::size_t>(y) * in.height / size;
      for (int c = 0; c < 4; ++c)
        out.pixels[(static_cast<std::size_t>(y) * size + x) * 4 + c] = in.pixels[(sy * in.width + sx) * 4 + c];
    }
  return out;
}

}  // namespace

std::span<const std::uint8_t> app_icon_png() { return embedded_icon(256); }

std::optional<RgbaImage> default_window_icon(int metric) {
  const std::uint32_t size = icon_size_for_metric(metric);
  const auto decoded = decode_png_rgba(embedded_icon(size));
  if (!decoded) return std::nullopt;
  const RgbaImage scaled = scale_to(*decoded, size);
  // The decoded image is RGBA; the conversion rules work on the system's BGRA order, so swap in,
  // and let the rules swap back. A PNG carries no separate mask: an all-transparent image would
  // come out opaque, as an icon without alpha does.
  std::vector<std::uint8_t> bgra = scaled.pixels;
  const std::size_t count = static_cast<std::size_t>(size) * size;
  for (std::size_t i = 0; i < count; ++i) std::swap(bgra[i * 4], bgra[i * 4 + 2]);
  const std::vector<std::uint8_t> mask(count, 0);
  return icon_pixels_to_rgba(size, size, bgra, mask);
}

}  // namespace pk::config
