/*
 * Checks table reading, lookup, placeholder filling and language choice, mostly through the
 * functions that take their tables and settings as arguments. The last test covers the
 * process-wide state, and it alone calls load_translations, because only the first load in a
 * process counts. The current language is shared as well, so the tests that change it end by
 * setting Russian again.
 */
#include "core/i18n.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/languages.h"
#include "platform/testing/temp_dir.h"

namespace pk {
namespace {

namespace fs = std::filesystem;
using pk::testing::TempDir;

// Creates the folders on the way and replaces an existing file. Binary mode keeps the bytes
// exactly as given, and the temporary stream closes the file at the end of the statement, before a
// test reads it.
void write(const fs::path& file, const std::string& bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;
}

// An application folder with the given en.json and uk.json texts (nullptr: no file).
fs::path app_with_tables(const TempDir& dir, const char* en, const char* uk) {
  const fs::path app = dir.path() / "app";
  if (en) write(translation_file(app, "en"), en);
  if (uk) write(translation_file(app, "uk"), uk);
  return app;
}

// A file reads completely or not at all. An empty translation and trailing white space are
// accepted, while a second value after the object is refused.
TEST(TranslationTable, WhatReadsAsATable) {
  const struct {
    const char* bytes;
    bool ok;
  } cases[] = {
      {R"({"Выйти": "Quit", "Пауза": ""})", true},
      {"{}\n \t", true},
      {"\xEF\xBB\xBF{}", false},  // a byte-order mark is not JSON
      {R"(["Выйти"])", false},
      {R"({"Выйти": "Quit"} x)", false},
      {R"({"Выйти": "Quit"}{})", false},
      {R"({"Выйти": 1})", false},
      {R"({"Выйти": null})", false},
      {"{\"\xD0\": \"x\"}", false},  // cut UTF-8
      {"", false},
      {"{", false},
  };
  TempDir dir;
  for (const auto& c : cases) {
    const fs::path file = dir.path() / "t.json";
    write(file, c.bytes);
    // Only acceptance is compared here; the content of a good table is checked further down.
    EXPECT_EQ(read_translation_table(file).has_value(), c.ok) << c.bytes;
  }
  EXPECT_FALSE(read_translation_table(dir.path() / "missing.json"));
  EXPECT_FALSE(read_translation_table(dir.path()));  // a folder
  write(dir.path() / "t.json", R"({"Выйти": "Quit", "Доступна версия {v}": "Version {v} is out"})");
  const auto table = read_translation_table(dir.path() / "t.json");
  ASSERT_TRUE(table);
  EXPECT_EQ(table->size(), 2u);
  EXPECT_EQ(table->at("Доступна версия {v}"), "Version {v} is out");
}

TEST(TranslationTable, LanguagesLoadIndependently) {
  TempDir dir;
  // The English file is valid JSON but an array, so it is refused without affecting the Ukrainian
  // one.
  const auto app = app_with_tables(dir, R"(["not", "an", "object"])", R"({"Выйти": "Вийти"})");
  const auto tables = read_translation_tables(app);
  EXPECT_TRUE(tables.en.empty());
  EXPECT_EQ(tables.uk.at("Выйти"), "Вийти");
  // An application folder that does not exist gives empty tables, not an error.
  EXPECT_TRUE(read_translation_tables(dir.path() / "nowhere").uk.empty());
}

TEST(Translate, LookupRules) {
  // Local tables are enough, since translate_in does not touch the process-wide ones.
  TranslationTables t;
  t.en = {{"Выйти", "Quit"}, {"Пауза", ""}};
  t.uk = {{"Выйти", "Вийти"}};
  const struct {
    const TranslationTables* tables;
    Lang lang;
    const char* text;
    const char* want;
  } cases[] = {
      {&t, Lang::kRu, "Выйти", "Выйти"},     {&t, Lang::kEn, "Выйти", "Quit"},
      {&t, Lang::kUk, "Выйти", "Вийти"},     {&t, Lang::kEn, "Пауза", "Пауза"},  // empty translation
      {&t, Lang::kUk, "Пауза", "Пауза"},     {&t, Lang::kEn, "Выйти ", "Выйти "},  // exact keys only
      {nullptr, Lang::kEn, "Выйти", "Выйти"},
  };
  for (const auto& c : cases) EXPECT_EQ(translate_in(c.tables, c.lang, c.text), c.want) << c.text;
}

TEST(Translate, Placeholders) {
  EXPECT_EQ(fill_placeholders("Разобрано {p}% · {eta}", {{"p", "40"}}), "Разобрано 40% · {eta}");
  // Pairs apply one after another, so a value may bring a placeholder that a later pair fills.
  EXPECT_EQ(fill_placeholders("{p}", {{"p", "{eta}!"}, {"eta", "5 мин"}}), "5 мин!");
  // In "{{n}}" the match is the inner "{n}", so the outer braces remain around the 3.
  EXPECT_EQ(fill_placeholders("{n} из {n}, {{n}}", {{"n", "3"}}), "3 из 3, {3}");
  EXPECT_EQ(fill_placeholders("{v}", {{"x", "1"}}), "{v}");
  // Each match is replaced by the same characters. A search that started again on its own output
  // would never end here.
  EXPECT_EQ(fill_placeholders("{v}{v}", {{"v", "{v}"}}), "{v}{v}");  // no rescan of what was put in
  EXPECT_EQ(fill_placeholders("", {{"v", "1"}}), "");
}

TEST(Translate, LanguageChoiceAtStart) {
  const struct {
    const char* setting;
    const char* system_tag;
    Lang want;
  } cases[] = {
      {"", "en-US", Lang::kEn},   {"", "uk-UA", Lang::kUk},   {"", "ru-RU", Lang::kRu},
      {"", "de_DE", Lang::kEn},   {"", "be-BY", Lang::kRu},   {"", "ru", Lang::kRu},  // no system language
      {"uk", "en-US", Lang::kUk}, {"en", "uk-UA", Lang::kEn}, {"ru", "en-GB", Lang::kRu},
      {"fr", "en-US", Lang::kRu},  // an unknown stored value means Russian, not the system's language
      {"EN", "en-US", Lang::kRu},
  };
  for (const auto& c : cases) {
    // Goes through both steps, because the fallback is split between them: language_for_setting
    // hands "fr" on unchanged, and set_language turns it into Russian. With an empty setting the
    // tag decides, so "de_DE" gives English and "be-BY" Russian.
    set_language(language_for_setting(c.setting, c.system_tag));
    EXPECT_EQ(current_language(), c.want) << '"' << c.setting << "\" " << c.system_tag;
  }
  // Leaves the process-wide language as the other tests expect it.
  set_language("ru");
}

// The process-wide tables and language: the first load stays, the language switches every lookup.
TEST(Translate, ProcessWideTablesAndLanguage) {
  TempDir first, second;
  const auto app1 = app_with_tables(first, R"({"Выйти": "Quit", "Доступна версия {v}": "Version {v} is out"})",
                                    R"({"Выйти": "Вийти"})");
  const auto app2 = app_with_tables(second, R"({"Выйти": "Exit"})", R"({})");

  // Fixes the starting point whatever ran before, so that the changes reported below are
  // predictable.
  set_language("ru");
  EXPECT_EQ(translate("Выйти"), "Выйти");
  load_translations(app1);
  load_translations(app2);  // ignored: the tables are read once per process

  EXPECT_TRUE(set_language("uk"));
  // The language is already Ukrainian, so nothing changes and the result is false.
  EXPECT_FALSE(set_language("uk"));
  // The second folder has no Ukrainian entries, so this answer can only come from the first. In
  // the same way English gives "Quit" below, not "Exit".
  EXPECT_EQ(translate("Выйти"), "Вийти");
  EXPECT_EQ(translate("Нет такого текста"), "Нет такого текста");
  EXPECT_TRUE(set_language("en"));
  EXPECT_EQ(translate("Выйти"), "Quit");
  EXPECT_EQ(translate_with("Доступна версия {v}", {{"v", "1.2.0"}}), "Version 1.2.0 is out");
  EXPECT_TRUE(set_language("ru"));
  EXPECT_EQ(translate("Выйти"), "Выйти");
  // Russian skips the table, but the placeholders are still filled.
  EXPECT_EQ(translate_with("Доступна версия {v}", {{"v", "1.2.0"}}), "Доступна версия 1.2.0");
}

}  // namespace
}  // namespace pk
