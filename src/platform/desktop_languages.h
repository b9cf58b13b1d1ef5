// The user's preferred UI languages as the desktop reports them.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace pk::platform {

// Language tags (such as "en-GB"), most preferred first, from LANGUAGE (a colon-separated list,
// honoured only when a locale is set), then LC_ALL, LC_MESSAGES and LANG. Locale names are turned
// into tags: "en_GB.UTF-8@euro" → "en-GB"; "C" and "POSIX" name no language.
std::vector<std::string> preferred_ui_languages();

// The same rules over any variable lookup (for tests).
std::vector<std::string> preferred_ui_languages_from(
    const std::function<std::optional<std::string>(const std::string&)>& get_env);

}  // namespace pk::platform
