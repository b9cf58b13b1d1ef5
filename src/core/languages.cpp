#include "core/languages.h"

#include "platform/languages.h"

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
  // Only the first two characters decide. Non-ASCII characters there can never make a known code
  // or "en", so lower-casing ASCII is enough to apply the rule.
  if (tag.size() < 2) return "ru";
  std::string p(tag.substr(0, 2));
  for (char& c : p) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '_') c = '-';
  }
  if (p == "uk") return "uk";
  if (p == "ru" || p == "be" || p == "kk") return "ru";
  if (ascii_letter(p[0]) && ascii_letter(p[1])) return "en";
  return "ru";
}

}  // namespace pk
