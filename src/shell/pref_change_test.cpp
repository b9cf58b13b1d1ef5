/*
 * Tests apply_pref_value with a table of accepted values, a table of refused ones and a walk over
 * prefs_fields. Accepted values are compared in the form prefs_json writes, refused ones by the
 * exact error text and by the whole record staying equal to the defaults. Each case starts from a
 * fresh record, so rows can be added or reordered freely.
 */
#include "shell/pref_change.h"

#include <gtest/gtest.h>

namespace pk::shell {
namespace {

using nlohmann::json;

// One accepted input. The expected text is what dump() prints, so a stored string carries its JSON
// quotes ("\"07:05\"") while a number or a bool does not.
struct Accepted {
  std::string key;
  json value;
  std::string stored;  // the stored field written by prefs_json
};

// The rows 7 and json::parse("14") differ on purpose: nlohmann keeps a C++ int as signed and a
// parsed non-negative number as unsigned, so both number branches run.
TEST(PrefChange, AcceptedValuesAreStoredInTheirStoredForm) {
  const Accepted cases[] = {
      {"dockBadge", false, "false"},
      {"quiet.enabled", true, "true"},
      {"notify.followUpDays", 7, "7"},
      {"notify.followUpDays", json::parse("14"), "14"},
      {"notify.followUpDays", "+14", "14"},
      {"notify.followUpDays", " 3\t", "3"},
      {"quiet.from", " 7:5 ", "\"07:05\""},
      {"quiet.to", "+7:+05", "\"07:05\""},
      {"lang", "en", "\"en\""},
      {"lang", nullptr, "\"\""},
      {"lang", 5, "\"\""},
      {"lang", json::object(), "\"\""},
      {"theme", "auto", "\"\""},
      {"theme", "dark", "\"dark\""},
      {"theme", false, "\"\""},
  };
  for (const auto& c : cases) {
    Prefs prefs = default_prefs();
    // Non-empty starting values make the rows that expect "" prove a write; over an empty field
    // they would pass even if nothing was stored.
    prefs.lang = "uk";
    prefs.theme = "light";
    ASSERT_TRUE(apply_pref_value(prefs, c.key, c.value).has_value()) << c.key << " " << c.value.dump();
    // The dotted key is looked up as one flat member name, not as a path.
    EXPECT_EQ(prefs_json(prefs)[c.key].dump(), c.stored) << c.key << " " << c.value.dump();
  }
}

// One refused input with its complete error text. The key is repeated as sent, so " lang" leaves
// two spaces after the colon.
struct Refused {
  std::string key;
  json value;
  std::string error;
};

// 5.0 parses as a floating-point number and is refused although it equals 5. 18446744073709551623
// is 2^64 + 7, which would read 7 if the parser wrapped.
TEST(PrefChange, RefusedValuesNameTheKeyAndChangeNothing) {
  const Refused cases[] = {
      {"dockBadge", "true", "dockBadge: нужно true или false"},
      {"autostart", 1, "autostart: нужно true или false"},
      {"notify.vip", nullptr, "notify.vip: нужно true или false"},
      {"notify.followUpDays", 4, "notify.followUpDays: нужно 3, 5, 7 или 14"},
      {"notify.followUpDays", 30, "notify.followUpDays: нужно 3, 5, 7 или 14"},
      {"notify.followUpDays", json::parse("5.0"), "notify.followUpDays: нужно 3, 5, 7 или 14"},
      {"notify.followUpDays", -5, "notify.followUpDays: нужно 3, 5, 7 или 14"},
      {"notify.followUpDays", "", "notify.followUpDays: нужно 3, 5, 7 или 14"},
      {"notify.followUpDays", "-5", "notify.followUpDays: нужно 3, 5, 7 или 14"},
      {"notify.followUpDays", "7 days", "notify.followUpDays: нужно 3, 5, 7 или 14"},
      {"notify.followUpDays", true, "notify.followUpDays: нужно 3, 5, 7 или 14"},
      // 2^32 + 7: cut to 32 bits it would read 7.
      {"notify.followUpDays", json::parse("4294967303"), "notify.followUpDays: нужно 3, 5, 7 или 14"},
      {"notify.followUpDays", "4294967303", "notify.followUpDays: нужно 3, 5, 7 или 14"},
      {"notify.followUpDays", "18446744073709551623", "notify.followUpDays: нужно 3, 5, 7 или 14"},
      {"quiet.from", 700, "quiet.from: нужна строка ЧЧ:ММ"},
      {"quiet.to", "24:00", "quiet.to: нужно время ЧЧ:ММ, а не «24:00»"},
      {"quiet.from", "7:60", "quiet.from: нужно время ЧЧ:ММ, а не «7:60»"},
      {"quiet.from", "07-00", "quiet.from: нужно время ЧЧ:ММ, а не «07-00»"},
      {"quiet.from", "", "quiet.from: нужно время ЧЧ:ММ, а не «»"},
      {"lang", "EN", "lang: нужно ru, en, uk или пусто"},
      {"theme", "Dark", "theme: нужно auto, light, dark или пусто"},
      {"Lang", "en", "неизвестная настройка: Lang"},
      {"notifyConsent", true, "неизвестная настройка: notifyConsent"},
      {" lang", "en", "неизвестная настройка:  lang"},
  };
  for (const auto& c : cases) {
    Prefs prefs = default_prefs();
    const auto result = apply_pref_value(prefs, c.key, c.value);
    // Has to stop the test here, since error() may not be called on a result that holds a value.
    ASSERT_FALSE(result.has_value()) << c.key << " " << c.value.dump();
    EXPECT_EQ(result.error(), c.error);
    // Comparing the whole record also catches a write to some field other than the one named.
    EXPECT_EQ(prefs, default_prefs()) << c.key;
  }
}

// Asks for the opposite of each default, so a call that reports success without writing fails.
// Fields of other types are skipped.
TEST(PrefChange, EverySwitchOfTheRecordIsAKey) {
  for (const PrefsField& field : prefs_fields()) {
    Prefs prefs = default_prefs();
    if (!std::holds_alternative<bool Prefs::*>(field.member)) continue;
    const bool before = prefs.*std::get<bool Prefs::*>(field.member);
    ASSERT_TRUE(apply_pref_value(prefs, field.key, !before).has_value()) << field.key;
    EXPECT_EQ(prefs.*std::get<bool Prefs::*>(field.member), !before) << field.key;
  }
}

}  // namespace
}  // namespace pk::shell
