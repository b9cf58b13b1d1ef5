/*
 * Checks the tag mapping and the first-tag rule as plain functions over literal tags, so the
 * results do not depend on the language of the machine that runs them.
 */
#include "core/languages.h"

#include <gtest/gtest.h>

namespace pk {
namespace {

TEST(UiLanguage, Table) {
  const struct {
    const char* tag;
    const char* want;
  } cases[] = {
      {"uk-UA", "uk"}, {"UK", "uk"},     {"ru-RU", "ru"}, {"be-BY", "ru"},       {"kk_KZ", "ru"},
      {"en-US", "en"}, {"de-DE", "en"},  {"pt_BR", "en"}, {"zh-Hans-CN", "en"},  {"", "ru"},
      {"e", "ru"},     {"1a", "ru"},     {"-x", "ru"},    {"\xc3\xa9s", "ru"},   {"fr", "en"},
      // The Kelvin sign lower-cases to 'k'; U+0130 to 'i' with a combining dot.
      {"u\xE2\x84\xAA", "uk"}, {"\xE2\x84\xAAz", "en"}, {"\xC4\xB0t", "ru"}, {"\xE2\x84\xAA", "ru"},
  };
  for (const auto& c : cases) EXPECT_EQ(ui_language(c.tag), c.want) << '"' << c.tag << '"';
}

TEST(SystemLanguage, FirstTagOrRu) {
  EXPECT_EQ(first_language_or_ru({}), "ru");
  EXPECT_EQ(first_language_or_ru({"en-GB", "ru-RU"}), "en-GB");
  // An empty tag is passed over rather than taken as the user's choice, so the second entry wins.
  EXPECT_EQ(first_language_or_ru({"", "uk-UA"}), "uk-UA");
}

}  // namespace
}  // namespace pk
