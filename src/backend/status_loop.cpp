/*
 * Turns status readings into what the tray shows: an estimate of the minutes left, a line of text
 * and an icon state. update_eta works on a queue of samples that the caller keeps between calls,
 * and its result goes to status_text, which falls back to the queue length when there is none.
 * status_text and tray_state each test conditions from the most to the least urgent, so the order
 * of their returns is the rule to preserve.
 */
#include "backend/status_loop.h"

#include <cmath>
#include <limits>

#include "core/i18n.h"
#include "core/utf8.h"

namespace pk::backend {

using std::chrono::steady_clock;

std::optional<std::int64_t> update_eta(std::deque<EtaSample>& samples, steady_clock::time_point now,
                                       std::int64_t processed, std::int64_t pending,
                                       std::chrono::milliseconds window, std::chrono::milliseconds min_span) {
  // A count that went down makes the old samples useless for a rate; dropping them keeps the
  // processed values in the queue from ever decreasing.
  if (!samples.empty() && processed < samples.back().processed) samples.clear();
  // Added before the old samples are trimmed: its time is not before now, so the trimming stops at
  // it and the queue is never empty below.
  samples.push_back({now, processed});
  while (samples.front().time < now && now - samples.front().time > window) samples.pop_front();

  const EtaSample& oldest = samples.front();
  const EtaSample& newest = samples.back();
  // The queue only grows, so the difference is exact as an unsigned number even when the signed
  // one would overflow.
  const std::uint64_t delta = static_cast<std::uint64_t>(newest.processed) - static_cast<std::uint64_t>(oldest.processed);
  const double span = std::chrono::duration<double>(newest.time - oldest.time).count();
  // A delta of at least 1 also keeps the rate above zero for the division below.
  if (pending < 1 || delta < 1 || span < std::chrono::duration<double>(min_span).count()) return std::nullopt;

  const double rate = static_cast<double>(delta) / span;  // items per second
  // 30 items in 60 seconds make 0.5 per second; 100 pending then need 200 seconds, or 3.33
  // minutes, shown as 4.
  const double minutes = std::ceil(static_cast<double>(pending) / rate / 60.0);
  constexpr double kLimit = 9223372036854775807.0;  // rounds to 2^63
  // Converting a double of 2^63 or more to int64 is undefined, so such a value is capped first;
  // the negated comparison would catch NaN as well.
  if (!(minutes < kLimit)) return std::numeric_limits<std::int64_t>::max();
  return std::max<std::int64_t>(static_cast<std::int64_t>(minutes), 1);
}

std::string eta_text(std::int64_t minutes) {
  if (minutes < 60) return translate_with("~{min} мин", {{"min", std::to_string(minutes)}});
  // Rounds to the nearest hour, 89 to 1 and 90 to 2, without adding to minutes, which may be the
  // int64 maximum.
  const std::int64_t hours = minutes / 60 + (minutes % 60 >= 30 ? 1 : 0);
  return translate_with("~{h} ч", {{"h", std::to_string(hours)}});
}

std::string analysis_waits_text(std::string_view why) {
  if (why == "quiet") return translate("Разбор ждёт конца тихих часов");
  if (why == "memory") return translate("Разбор ждёт свободной памяти");
  if (why == "budget") return translate("Разбор ждёт: модель больше лимита памяти");
  if (why == "battery") return translate("Разбор ждёт зарядки");
  return translate("Разбор ждёт");
}

// The first match wins: sign-in, then problems, then pause, then waiting, then progress. A blank
// error text counts as none and gives the general request for help.
std::string status_text(const Status& s, std::optional<std::int64_t> eta_minutes) {
  const std::string p = std::to_string(s.percent);
  const std::string n = std::to_string(s.pending);
  const std::string_view t = s.error_text ? trim_white_space(*s.error_text) : std::string_view{};
  const bool help = status_error_count(s) >= 1;
  const bool waits = s.analysis_waits && !s.analysis_waits->empty();
  if (signed_out(s)) return translate("Нужно войти в аккаунт");
  if (help && !t.empty()) return translate_with("Нужна помощь: {t}", {{"t", std::string(t)}});
  if (help) return translate("Нужна помощь — откройте Pelikord");
  if (s.paused && nothing_pending(s)) return translate("На паузе");
  if (s.paused) return translate_with("На паузе · разобрано {p}%", {{"p", p}});
  // A wait reason is shown only while items are queued and no mail is being fetched; otherwise the
  // lines below decide.
  if (waits && !nothing_pending(s) && !s.syncing)
    return translate_with("{why} · в очереди {n}", {{"why", analysis_waits_text(*s.analysis_waits)}, {"n", n}});
  if (nothing_pending(s) && s.syncing) return translate("Забираю почту…");
  if (nothing_pending(s)) return translate("Всё разобрано");
  if (eta_minutes) return translate_with("Разобрано {p}% · {eta}", {{"p", p}, {"eta", eta_text(*eta_minutes)}});
  return translate_with("Разобрано {p}% · в очереди {n}", {{"p", p}, {"n", n}});
}

// Pause outranks fetching, and fetching outranks an empty queue. A wait reason gives the paused
// icon only once fetching has stopped and items remain.
TrayState tray_state(const Status& s) {
  if (signed_out(s) || status_error_count(s) >= 1) return TrayState::attention;
  if (s.paused) return TrayState::paused;
  if (s.syncing) return TrayState::working;
  if (nothing_pending(s)) return TrayState::idle;
  if (s.analysis_waits && !s.analysis_waits->empty()) return TrayState::paused;
  return TrayState::working;
}

}  // namespace pk::backend
