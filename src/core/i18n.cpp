/*
 * Looks a Russian source text up in the table of the current language and falls back to the text
 * itself, so an absent file or entry shows Russian instead of nothing. The process-wide state is
 * two atomics: load_translations publishes a heap-allocated pair of tables once, set_language
 * stores a language index, and translate reads both at each call. Neither has to run before the
 * first lookup, which then just returns the source text.
 */
#include "core/i18n.h"

#include <atomic>

#include <nlohmann/json.hpp>

#include "core/languages.h"
#include "core/utf8.h"
#include "platform/files.h"

namespace pk {

namespace {

// Starts Russian; written only by set_language.
std::atomic<std::uint8_t> g_current_lang{0};
// Filled once by load_translations and never freed, so readers need no lock.
std::atomic<const TranslationTables*> g_tables{nullptr};

}  // namespace

std::filesystem::path translation_file(const std::filesystem::path& app_dir, std::string_view code) {
  return app_dir / "resources" / "i18n" / (std::string(code) + ".json");
}

std::optional<TranslationTable> read_translation_table(const std::filesystem::path& file) {
  const auto bytes = platform::read_data_file(file, kMaxTranslationTableBytes);
  if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
  // The JSON reader would skip a byte-order mark; the file must be JSON text and nothing else.
  if (bytes->starts_with("\xEF\xBB\xBF")) return std::nullopt;
  // Strict parse: the one value must be the whole input apart from trailing white space.
  const auto doc = nlohmann::json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  TranslationTable table;
  for (const auto& [key, value] : doc.items()) {
    // One value of another type refuses the whole file, not just its own entry.
    if (!value.is_string()) return std::nullopt;
    table.insert_or_assign(key, value.get<std::string>());
  }
  return table;
}

TranslationTables read_translation_tables(const std::filesystem::path& app_dir) {
  TranslationTables t;
  t.en = read_translation_table(translation_file(app_dir, "en")).value_or(TranslationTable{});
  t.uk = read_translation_table(translation_file(app_dir, "uk")).value_or(TranslationTable{});
  return t;
}

std::string translate_in(const TranslationTables* tables, Lang lang, std::string_view text) {
  if (lang == Lang::kRu || tables == nullptr) return std::string(text);
  // Russian has returned above, so the second branch is Ukrainian alone.
  const TranslationTable& table = lang == Lang::kEn ? tables->en : tables->uk;
  const auto it = table.find(text);
  if (it == table.end() || it->second.empty()) return std::string(text);
  return it->second;
}

std::string fill_placeholders(std::string text, const TextPairs& pairs) {
  for (const auto& [name, value] : pairs) {
    const std::string placeholder = "{" + name + "}";
    // The result grows in a separate string, so an inserted value is not searched again for the
    // same pair. For "{p}% {p}" with p = 40, the matches at 0 and 5 move from to 3 and 8, and out
    // ends as "40% 40".
    std::string out;
    std::size_t from = 0;
    while (true) {
      const auto at = text.find(placeholder, from);
      if (at == std::string::npos) break;
      out.append(text, from, at - from);
      out += value;
      from = at + placeholder.size();
    }
    if (from == 0) continue;  // not present: the text stays as it is
    out.append(text, from, std::string::npos);
    text = std::move(out);
  }
  return text;
}

void load_translations(const std::filesystem::path& app_dir) {
  if (g_tables.load(std::memory_order_acquire) != nullptr) return;
  auto* fresh = new TranslationTables(read_translation_tables(app_dir));
  const TranslationTables* expected = nullptr;
  // Two threads may both have found no tables and read the files. The exchange lets one of them
  // publish; the loser deletes its own copy, which no reader has seen. The release half makes the
  // filled tables visible to readers that load the pointer with acquire.
  if (!g_tables.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) delete fresh;
}

bool set_language(std::string_view code) {
  // The numbers must match the values of Lang, because current_language casts the byte straight
  // back.
  const std::uint8_t index = code == "en" ? 1 : code == "uk" ? 2 : 0;
  return g_current_lang.exchange(index) != index;
}

std::string language_for_setting(std::string_view lang_setting, std::string_view system_tag) {
  if (!lang_setting.empty()) return std::string(lang_setting);
  return ui_language(system_tag);
}

Lang current_language() { return static_cast<Lang>(g_current_lang.load()); }

char decimal_mark() { return current_language() == Lang::kEn ? '.' : ','; }

std::string translate(std::string_view text) {
  return translate_in(g_tables.load(std::memory_order_acquire), current_language(), text);
}

std::string translate_with(std::string_view text, const TextPairs& pairs) {
  // Translation comes first because the table keys contain the placeholders unfilled.
  return fill_placeholders(translate(text), pairs);
}

}  // namespace pk
