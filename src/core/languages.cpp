#include "core/languages.h"

#include "core/utf8.h"
#include "platform/desktop_languages.h"

namespace pk {

std::string first_language_or_ru(const std::vector<std::string>& tags) {
  for (const auto& t : tags)
    if (!t.empty()) return t;
  return "ru";
}

std::string system_language() { return first_language_or_ru(platform::preferred_ui_languages()); }

namespace {

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::string ui_language(std::string_view tag) {
  // Only the first two characters after lower-casing decide, and they decide anything but "ru" only
  // when both are ASCII. Lower-casing gives ASCII from ASCII, and from one other character: the
  // Kelvin sign U+212A, whose lower case is 'k'. (U+0130 becomes 'i' plus a combining dot, which is
  // not ASCII.)
  std::string p;
  for (std::size_t i = 0; i < tag.size() && p.size() < 2;) {
    char32_t cp;
    const std::size_t n = decode_utf8_at(tag, i, &cp);
    if (n == 0) return "ru";
    if (cp == 0x212A) cp = 'k';
    if (cp >= 0x80) return "ru";
    char c = static_cast<char>(cp);
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '_') c = '-';
    p += c;
    i += n;
  }
  if (p.size() < 2) return "ru";
  if (p == "uk") return "uk";
  if (p == "ru" || p == "be" || p == "kk") return "ru";
  if (ascii_letter(p[0]) && ascii_letter(p[1])) return "en";
  return "ru";
}

}  // namespace pk
