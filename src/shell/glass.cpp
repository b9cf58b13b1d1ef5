/*
 * Reads a build number out of UTF-16 text and combines it with the transparency setting into one
 * yes-or-no answer. Both inputs are optional, but they count differently: a missing build number
 * turns the look off, a missing transparency setting does not. decide_glass passes neither, so its
 * answer is false.
 */
#include "shell/glass.h"

#include <charconv>

namespace pk::shell {

namespace {

// White space as Unicode defines it, for the trim of the build-number text.
bool is_space(char16_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

bool valid_utf16(std::u16string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char16_t c = s[i];
    if (c >= 0xd800 && c <= 0xdbff) {
      // A high surrogate needs a low one right after it; the index then steps over the pair, so
      // the low half is not taken for a lone one.
      if (i + 1 >= s.size() || s[i + 1] < 0xdc00 || s[i + 1] > 0xdfff) return false;
      ++i;
    } else if (c >= 0xdc00 && c <= 0xdfff) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<std::uint32_t> parse_build_number(std::u16string_view text) {
  text = text.substr(0, text.find(u'\0'));
  if (!valid_utf16(text)) return std::nullopt;
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  if (!text.empty() && text.front() == u'+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::string digits;
  for (char16_t c : text) {
    if (c < u'0' || c > u'9') return std::nullopt;
    digits.push_back(static_cast<char>(c));
  }
  std::uint32_t value = 0;
  // A number too large for 32 bits is an error here and does not wrap: 4294967296 gives nothing,
  // not 0.
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

bool glass_wanted(std::optional<std::uint32_t> transparency, std::optional<std::uint32_t> build_number) {
  return build_number && *build_number >= 22000 && (!transparency || *transparency != 0);
}

bool decide_glass() {
  return glass_wanted(std::nullopt, std::nullopt);
}

}  // namespace pk::shell
