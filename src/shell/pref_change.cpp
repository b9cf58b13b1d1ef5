/*
 * Turns a key and a JSON value into a change of one field of the settings record, or into a
 * Russian error text. apply_pref_value tries the keys with rules of their own first and looks up
 * the rest among the boolean fields of prefs_fields, so a switch added to that table needs no code
 * here. follow_up_days_number and choice return nullopt for a bad value and leave the wording of
 * the error to their caller. Every branch finishes its checks before it assigns, which is what
 * keeps the record unchanged on a refusal.
 */
#include "shell/pref_change.h"

#include <charconv>
#include <cstdint>
#include <optional>

#include "core/time_util.h"
#include "core/utf8.h"

namespace pk::shell {

namespace {

// "HH:MM" with both fields zero-padded.
std::string two_digit_time(std::uint32_t minute_of_day) {
  // Each place gets exactly one digit, so the hours must stay below 100. Minute 425 gives h = 7
  // and m = 5, hence "07:05".
  const std::uint32_t h = minute_of_day / 60, m = minute_of_day % 60;
  std::string out = "00:00";
  out[0] = static_cast<char>('0' + h / 10);
  out[1] = static_cast<char>('0' + h % 10);
  out[3] = static_cast<char>('0' + m / 10);
  out[4] = static_cast<char>('0' + m % 10);
  return out;
}

// The whole number a followUpDays value names, before any narrowing; nothing when it names none
// (a fraction, a negative number, a text that is not digits, a number past 64 bits).
std::optional<std::uint64_t> follow_up_days_number(const nlohmann::json& value) {
  // is_number_integer is true for unsigned values too, so these go first: read as int64_t, a
  // number above 2^63 - 1 would turn negative.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (n < 0) return std::nullopt;
    return static_cast<std::uint64_t>(n);
  }
  if (!value.is_string()) return std::nullopt;
  std::string_view text = trim_white_space(value.get_ref<const std::string&>());
  // Only one sign is dropped; "++7" still fails the digit check.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // Catches "", plain white space and a lone "+".
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // from_chars reports overflow instead of wrapping, so 2^64 + 7 is refused and not read as 7.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// One of the allowed texts of lang or theme; anything that is not a string counts as "".
std::optional<std::string> choice(const nlohmann::json& value, std::initializer_list<std::string_view> allowed) {
  const std::string text = value.is_string() ? value.get<std::string>() : std::string();
  for (std::string_view a : allowed)
    if (text == a) return text;
  return std::nullopt;
}

}  // namespace

std::expected<void, std::string> apply_pref_value(Prefs& prefs, std::string_view key, const nlohmann::json& value) {
  const std::string k(key);
  if (key == "notify.followUpDays") {
    const auto n = follow_up_days_number(value);
    if (!n || (*n != 3 && *n != 5 && *n != 7 && *n != 14)) return std::unexpected(k + ": нужно 3, 5, 7 или 14");
    // Loses nothing: the check above leaves at most 14.
    prefs.notify_follow_up_days = static_cast<std::uint32_t>(*n);
    return {};
  }
  if (key == "quiet.from" || key == "quiet.to") {
    // Must precede get_ref, which throws when the value is not a string.
    if (!value.is_string()) return std::unexpected(k + ": нужна строка ЧЧ:ММ");
    const std::string& text = value.get_ref<const std::string&>();
    const auto minute = parse_hhmm(text);
    if (!minute) return std::unexpected(k + ": нужно время ЧЧ:ММ, а не «" + text + "»");
    (key == "quiet.from" ? prefs.quiet_from : prefs.quiet_to) = two_digit_time(*minute);
    return {};
  }
  if (key == "lang") {
    auto lang = choice(value, {"", "ru", "en", "uk"});
    if (!lang) return std::unexpected(k + ": нужно ru, en, uk или пусто");
    prefs.lang = std::move(*lang);
    return {};
  }
  if (key == "theme") {
    auto theme = choice(value, {"", "auto", "light", "dark"});
    if (!theme) return std::unexpected(k + ": нужно auto, light, dark или пусто");
    prefs.theme = *theme == "auto" ? std::string() : std::move(*theme);
    return {};
  }
  for (const PrefsField& field : prefs_fields()) {
    if (field.key != key) continue;
    const auto* member = std::get_if<bool Prefs::*>(&field.member);
    // A key whose field is not a bool and has no branch above ends as an unknown setting.
    if (member == nullptr) break;
    if (!value.is_boolean()) return std::unexpected(k + ": нужно true или false");
    prefs.*(*member) = value.get<bool>();
    return {};
  }
  return std::unexpected("неизвестная настройка: " + k);
}

}  // namespace pk::shell
