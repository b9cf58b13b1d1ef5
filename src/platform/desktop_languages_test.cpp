/*
 * Checks the language rules against a table of made-up environments, so the real variables of the
 * machine play no part.
 */
#include "platform/desktop_languages.h"

#include <gtest/gtest.h>

#include <map>

namespace pk::platform {
namespace {

TEST(PreferredUiLanguages, Table) {
  using Env = std::map<std::string, std::string>;
  // In the row with "en_GB:ru_RU::en_GB", the empty piece is skipped and the repeat dropped, and
  // LANG then adds nothing new.
  const struct {
    Env env;
    std::vector<std::string> want;
  } cases[] = {
      {{}, {}},
      {{{"LANG", "C"}}, {}},
      {{{"LANG", "POSIX"}, {"LANGUAGE", "de"}}, {}},
      {{{"LANG", "en_GB.UTF-8"}}, {"en-GB"}},
      {{{"LANG", "ru_RU.UTF-8"}, {"LC_MESSAGES", "uk_UA.UTF-8"}}, {"uk-UA"}},
      {{{"LANG", "ru_RU.UTF-8"}, {"LC_ALL", "de_DE@euro"}}, {"de-DE"}},
      {{{"LANG", "en_GB.UTF-8"}, {"LANGUAGE", "en_GB:ru_RU::en_GB"}}, {"en-GB", "ru-RU"}},
      {{{"LANG", ""}, {"LC_MESSAGES", "kk_KZ"}}, {"kk-KZ"}},
      {{{"LANGUAGE", "fr"}}, {}},
  };
  for (const auto& c : cases) {
    const auto got = preferred_ui_languages_from([&](const std::string& n) -> std::optional<std::string> {
      auto it = c.env.find(n);
      // Unset must differ from empty: one row sets LANG to "".
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    });
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace pk::platform
