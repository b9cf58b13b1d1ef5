// UI texts. Every text the shell shows is written in Russian where the code produces it and goes
// through translate or translate_with on its way out. Russian needs no table; English and
// Ukrainian each have one, read once per process from the back end's application folder:
// <app_dir>/resources/i18n/en.json and uk.json, each one JSON object from Russian source text
// (placeholders included) to its translation.
//
// Any thread may translate at any time: the current language is one atomic byte and the tables
// are filled once and never changed afterwards, so a lookup takes no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace pk {

// A translation table larger than this is not read.
inline constexpr std::size_t kMaxTranslationTableBytes = 4 * 1024 * 1024;

// The UI language: Russian (texts as written), English, Ukrainian.
enum class Lang : std::uint8_t { kRu = 0, kEn = 1, kUk = 2 };

// Hashing that lets a table be probed with a string_view, without a copy of the key.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// One language's table: Russian source text → translation.
using TranslationTable = std::unordered_map<std::string, std::string, TextHash, std::equal_to<>>;

struct TranslationTables {
  TranslationTable en;
  TranslationTable uk;
};

// (name, value) pairs that fill the placeholders "{name}" of a text, applied in this order.
using TextPairs = std::vector<std::pair<std::string, std::string>>;

// <app_dir>/resources/i18n/<code>.json.
std::filesystem::path translation_file(const std::filesystem::path& app_dir, std::string_view code);

// Reads one table file: UTF-8 text holding exactly one JSON object whose values are all strings
// (white space may follow it). Nothing when the file is missing, unreadable or anything else.
std::optional<TranslationTable> read_translation_table(const std::filesystem::path& file);

// Both tables of an application folder; a file that does not read gives an empty table.
TranslationTables read_translation_tables(const std::filesystem::path& app_dir);

// The text in a language from the given tables: the translation when the table has a non-empty one,
// else the text itself. Russian, or no tables, always gives the text.
std::string translate_in(const TranslationTables* tables, Lang lang, std::string_view text);

// Replaces every "{name}" of each pair by its value, pair after pair, left to right without overlap.
// Placeholders no pair names stay as written.
std::string fill_placeholders(std::string text, const TextPairs& pairs);

// Reads both tables of the application folder into the process-wide tables. Only the first call
// counts; later calls leave the first tables in place. A bad file is silently an empty table.
void load_translations(const std::filesystem::path& app_dir);

// Makes the code the current language: "en" and "uk" exactly, anything else (also "EN") is Russian.
// True when the language changed.
bool set_language(std::string_view code);

// The language code to give set_language for the `lang` setting: the setting itself when it is not
// empty (a value other than "ru", "en", "uk" then means Russian), else ui_language of the system's
// language tag. The setup step passes system_language() as the tag.
std::string language_for_setting(std::string_view lang_setting, std::string_view system_tag);

// The current UI language (Russian until set_language says otherwise).
Lang current_language();

// How the current UI language writes the decimal point of a number: ',' in Russian and
// Ukrainian, '.' in English.
char decimal_mark();

// The text in the current language.
std::string translate(std::string_view text);

// translate of the template, then its placeholders filled from the pairs.
std::string translate_with(std::string_view text, const TextPairs& pairs);

}  // namespace pk
