// The tray icon's own picture: a black envelope drawn as an outline with its flap, on a
// transparent ground, with smoothed edges. The tray's state mark is later drawn into its top-right
// corner on a copy, and the copy gets a light halo for dark panels.
#pragma once

#include <cstdint>

#include "core/image.h"

namespace pk::shell {

inline constexpr std::uint32_t kTrayIconSize = 36;

// The 36 × 36 RGBA picture: every pixel black, its alpha the share of the pixel the outline covers.
RgbaImage tray_icon_image();

// Lays a white halo under the picture: each pixel gets, below its own colour, white with the
// highest alpha of the picture within one pixel (and half of it within two), so that dark lines
// stay readable on a dark panel and the picture itself on a light one. A picture whose size does
// not match its pixels is left as it is.
void add_light_outline(RgbaImage& image);

}  // namespace pk::shell
