/*
 * Turns clock readings into seconds, a local minute of the day or a UTC timestamp, and tests a
 * minute against quiet hours. local_minute_of_day and parse_hhmm both count minutes from midnight,
 * which is what in_quiet_hours compares.
 */
#include "core/time_util.h"

#include <charconv>

#include "platform/clock.h"

namespace pk {

std::int64_t unix_seconds_from_ns(std::int64_t realtime_ns) {
  if (realtime_ns < 0) return 0;
  return realtime_ns / 1'000'000'000;
}

std::int64_t unix_now() { return unix_seconds_from_ns(platform::realtime_ns()); }

std::uint32_t local_minute_of_day() {
  const auto tm = platform::local_time(unix_now());
  // A failed conversion counts as midnight.
  if (!tm) return 0;
  return static_cast<std::uint32_t>(tm->tm_hour * 60 + tm->tm_min);
}

namespace {

void append_padded(std::string& out, std::int64_t value, int width) {
  char buf[32];
  const bool negative = value < 0;
  // Negating value + 1 cannot overflow, even for the lowest int64; the 1 is added back as
  // unsigned. For -5 this is 4 + 1 = 5.
  std::uint64_t mag = negative ? static_cast<std::uint64_t>(-(value + 1)) + 1 : static_cast<std::uint64_t>(value);
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, mag);
  (void)ec;
  std::string digits(buf, end);
  if (negative) out += '-';
  // The width counts digits only: -5 at width 4 becomes "-0005".
  for (int i = static_cast<int>(digits.size()); i < width; ++i) out += '0';
  out += digits;
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  // Division truncates toward zero, so a negative inexact quotient is lowered by one. Second -1
  // thus falls on day -1 with 86399 seconds gone.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

std::string format_utc_timestamp(std::int64_t s) {
  const std::int64_t days = floor_div(s, 86'400);
  const std::int64_t sod = s - days * 86'400;
  // Days to civil date on 400-year eras; day 0 of the shifted count is 0000-03-01.
  const std::int64_t z = days + 719'468;
  const std::int64_t era = floor_div(z, 146'097);
  const std::int64_t doe = z - era * 146'097;
  // Takes out the leap days before dividing by 365. For 1970-01-01, z is 719468, era 4, doe
  // 135080, yoe 369 and doy 306.
  const std::int64_t yoe = (doe - doe / 1'460 + doe / 36'524 - doe / 146'096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March, which puts the leap day last. Day 306 gives mp 10, so January 1.
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the next calendar year: 369 + 1600 + 1 = 1970.
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);

  std::string out;
  out.reserve(24);
  append_padded(out, year, 4);
  out += '-';
  append_padded(out, month, 2);
  out += '-';
  append_padded(out, day, 2);
  out += 'T';
  append_padded(out, sod / 3'600, 2);
  out += ':';
  append_padded(out, (sod % 3'600) / 60, 2);
  out += ':';
  append_padded(out, sod % 60, 2);
  out += 'Z';
  return out;
}

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Accepts "+7" as 7; a lone "+", any other character or a value beyond 32 bits gives nothing.
std::optional<std::uint32_t> parse_u32_plus(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t value = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc{} || ptr != s.data() + s.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::uint32_t> parse_hhmm(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  // Splits at the first colon; a second one lands in the minutes and is refused there. "7:5" gives
  // 425.
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto hours = parse_u32_plus(text.substr(0, colon));
  const auto minutes = parse_u32_plus(text.substr(colon + 1));
  if (!hours || !minutes || *hours >= 24 || *minutes >= 60) return std::nullopt;
  return *hours * 60 + *minutes;
}

bool in_quiet_hours(const QuietHours& quiet, std::uint32_t m) {
  if (!quiet.enabled) return false;
  const auto from = parse_hhmm(quiet.from);
  const auto to = parse_hhmm(quiet.to);
  if (!from || !to || *from == *to) return false;
  if (*from < *to) return *from <= m && m < *to;
  // The span crosses midnight: from 22:00 to 07:00 (1320 to 420), minutes 1380 and 60 are quiet
  // and 420 is not.
  return m >= *from || m < *to;
}

}  // namespace pk
