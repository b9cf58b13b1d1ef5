// The rules of the settings command: which keys it knows and which values each key accepts. Pure
// logic on the settings record; the command itself (effects, storing, the reply) is set_pref.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/prefs.h"

namespace pk::shell {

// Checks the value for the key (exact, case-sensitive) and puts it into the settings in its stored
// form. A refusal leaves the settings as they were and gives the text the page gets as it stands
// (not translated), naming the key as sent:
//   the 17 switches: JSON true or false only;
//   "notify.followUpDays": 3, 5, 7 or 14, as a non-negative JSON integer or a string of digits with
//     an optional '+' (white space around it dropped); the number is compared whole, so a value
//     that only becomes 7 when cut to 32 bits (4294967303) is refused;
//   "quiet.from", "quiet.to": a string that parse_hhmm reads, stored as HH:MM;
//   "lang": "", "ru", "en", "uk"; "theme": "", "auto" (stored as ""), "light", "dark"; for both any
//     value that is not a string counts as "".
std::expected<void, std::string> apply_pref_value(Prefs& prefs, std::string_view key, const nlohmann::json& value);

}  // namespace pk::shell
