// The system's UI language and the mapping of a language tag to one of the shell's languages.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pk {

// The user's first preferred UI language tag (such as "en-GB"), or "ru" when the system gives none.
std::string system_language();
// The same rule over a given list of tags.
std::string first_language_or_ru(const std::vector<std::string>& tags);

// A language tag → "ru", "en" or "uk": lower-cased with '_' as '-'; "uk" → "uk"; "ru", "be", "kk"
// → "ru"; any other tag whose first two characters are ASCII letters → "en"; everything else "ru".
std::string ui_language(std::string_view tag);

}  // namespace pk
