// The holiday icon: a PNG that the back end's theme names for the tray and the main window. Only a
// file in the data folder's `themes` folder is ever read: the path the status gives is resolved to
// its canonical form and must name a plain file "icon-….png" of at most 2 MiB inside the canonical
// `themes`; the picture may be at most a tray icon's reasonable size on either side, checked before
// it is decoded, so a small file that claims an enormous picture never takes the memory it claims,
// and no picture copied and redrawn at every state change is larger than an icon.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/image.h"

namespace pk::backend {

inline constexpr std::uintmax_t kMaxHolidayIconBytes = 2 * 1024 * 1024;
// The largest width and height: far above what a tray or a window icon shows (1 MiB of RGBA).
inline constexpr std::uint32_t kMaxHolidayIconSide = 512;
inline constexpr std::uint64_t kMaxHolidayIconPixels = std::uint64_t{kMaxHolidayIconSide} * kMaxHolidayIconSide;

// The canonical path of the icon file when every check holds: `themes_dir` and `icon` both exist
// (a relative icon path is taken against the working folder, not `themes`); the file name is valid
// UTF-8, begins with "icon-" and ends with ".png"; the file lies inside the canonical themes folder;
// with links followed it is a plain file of at most kMaxHolidayIconBytes. Nothing otherwise.
std::optional<std::filesystem::path> holiday_icon_candidate(const std::filesystem::path& themes_dir,
                                                            const std::string& icon);

// The picture of a candidate: read up to one byte more than the limit; used when it is at most
// the limit, begins with the PNG signature, decodes within kMaxHolidayIconPixels and is at most
// kMaxHolidayIconSide wide and high.
std::optional<RgbaImage> load_holiday_icon(const std::filesystem::path& file);

}  // namespace pk::backend
