// The tray icon's own picture: a black envelope drawn as an outline with its flap, on a
// transparent ground, with smoothed edges. The tray's state mark is later drawn into its top-right
// corner on a copy.
#pragma once

#include <cstdint>

#include "core/image.h"

namespace pk::shell {

inline constexpr std::uint32_t kTrayIconSize = 36;

// The 36 × 36 RGBA picture: every pixel black, its alpha the share of the pixel the outline covers.
RgbaImage tray_icon_image();

}  // namespace pk::shell
