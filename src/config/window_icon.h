// The default window icon: the embedded application icon turned into an RGBA image.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "core/image.h"

namespace pk::config {

// The icon sizes compiled into the program, smallest first.
inline constexpr std::uint32_t kEmbeddedIconSizes[] = {16, 24, 32, 48, 64, 256};

// The size the system asks for; a metric below 1 counts as 32.
std::uint32_t icon_size_for_metric(int metric);

// Pixels of an icon image in the system's blue-green-red-alpha order plus its mask (one byte a
// pixel, 0 = opaque) → RGBA. When no pixel carries alpha, the mask gives it (0 → 255, else 0);
// when any pixel does, the mask is not read. Nothing when the sizes do not match.
std::optional<RgbaImage> icon_pixels_to_rgba(std::uint32_t width, std::uint32_t height,
                                             std::span<const std::uint8_t> bgra,
                                             std::span<const std::uint8_t> mask);

// The embedded PNG of the largest application icon (256 × 256), as the desktop's menus show it.
std::span<const std::uint8_t> app_icon_png();

// The default window icon at the system's icon metric (on this desktop there is none: pass 0),
// or nothing when the embedded image cannot be read.
std::optional<RgbaImage> default_window_icon(int metric);

}  // namespace pk::config
