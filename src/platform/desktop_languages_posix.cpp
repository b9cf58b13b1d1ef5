#include "platform/desktop_languages.h"

#include "platform/environment.h"

namespace pk::platform {

namespace {

// "en_GB.UTF-8@euro" → "en-GB"; nothing for an empty name, "C" or "POSIX".
std::optional<std::string> locale_to_tag(std::string name) {
  const auto cut = name.find_first_of(".@");
  if (cut != std::string::npos) name.resize(cut);
  if (name.empty() || name == "C" || name == "POSIX") return std::nullopt;
  for (char& c : name)
    if (c == '_') c = '-';
  return name;
}

void add_unique(std::vector<std::string>& out, std::optional<std::string> tag) {
  if (!tag) return;
  for (const auto& t : out)
    if (t == *tag) return;
  out.push_back(std::move(*tag));
}

}  // namespace

std::vector<std::string> preferred_ui_languages_from(
    const std::function<std::optional<std::string>(const std::string&)>& get_env) {
  // The locale that governs messages: the first of LC_ALL, LC_MESSAGES, LANG that is set and not empty.
  std::optional<std::string> messages_locale;
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    auto v = get_env(name);
    if (v && !v->empty()) {
      messages_locale = v;
      break;
    }
  }
  std::vector<std::string> out;
  // As gettext does: LANGUAGE counts only when the messages locale is not "C".
  const bool locale_names_language = messages_locale && locale_to_tag(*messages_locale).has_value();
  if (auto list = get_env("LANGUAGE"); list && locale_names_language) {
    std::size_t start = 0;
    while (start <= list->size()) {
      const auto end = list->find(':', start);
      const auto piece = list->substr(start, end == std::string::npos ? std::string::npos : end - start);
      add_unique(out, locale_to_tag(piece));
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  if (messages_locale) add_unique(out, locale_to_tag(*messages_locale));
  return out;
}

std::vector<std::string> preferred_ui_languages() { return preferred_ui_languages_from(get_env); }

}  // namespace pk::platform
