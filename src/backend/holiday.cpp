#include "backend/holiday.h"

#include <algorithm>
#include <array>
#include <system_error>
#include <vector>

#include "core/utf8.h"
#include "platform/files.h"

namespace pk::backend {

namespace fs = std::filesystem;

namespace {

// Whether `inner` is `outer` followed by at least one more whole component.
bool lies_inside(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator of the folder
    if (i == inner.end() || *i != *o) return false;
  }
  return i != inner.end();
}

}  // namespace

std::optional<fs::path> holiday_icon_candidate(const fs::path& themes_dir, const std::string& icon) {
  std::error_code ec;
  const fs::path themes = fs::canonical(themes_dir, ec);
  if (ec) return std::nullopt;
  const fs::path file = fs::canonical(fs::path(icon), ec);
  if (ec) return std::nullopt;
  const std::string name = file.filename().string();
  if (!is_valid_utf8(name) || !name.starts_with("icon-") || !name.ends_with(".png")) return std::nullopt;
  if (!lies_inside(file, themes)) return std::nullopt;
  const fs::file_status status = fs::status(file, ec);
  if (ec || !fs::is_regular_file(status)) return std::nullopt;
  const std::uintmax_t size = fs::file_size(file, ec);
  if (ec || size > kMaxHolidayIconBytes) return std::nullopt;
  return file;
}

std::optional<RgbaImage> load_holiday_icon(const fs::path& file) {
  // Read without waiting and only from a regular file, up to the limit (it may have been swapped
  // or grown after the check).
  const auto text = platform::read_data_file(file, kMaxHolidayIconBytes);
  if (!text) return std::nullopt;
  const std::vector<std::uint8_t> bytes(text->begin(), text->end());
  static constexpr std::array<std::uint8_t, 8> kSignature{137, 80, 78, 71, 13, 10, 26, 10};
  if (bytes.size() < kSignature.size() || !std::equal(kSignature.begin(), kSignature.end(), bytes.begin()))
    return std::nullopt;
  auto image = decode_png_rgba(bytes, kMaxHolidayIconPixels);
  if (!image || image->width > kMaxHolidayIconSide || image->height > kMaxHolidayIconSide) return std::nullopt;
  return image;
}

}  // namespace pk::backend
