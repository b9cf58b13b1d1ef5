// The tray status loop's logic: what a status read from the back end shows in the tray. The status
// line's text, the state mark and the remaining-time estimate are pure functions of the status and
// monotonic times; the loop itself, which applies them to the tray and the window, is the shell's
// (shell/tray_status.h), started by the lifecycle thread (commands.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "backend/status.h"

namespace pk::backend {

// The state mark of the tray icon.
enum class TrayState : std::uint8_t { working = 0, idle = 1, attention = 2, paused = 3 };

// One point of the remaining-time estimate: when, and done + failed then.
struct EtaSample {
  std::chrono::steady_clock::time_point time;
  std::int64_t processed = 0;
};

// Adds the sample (now, processed) to the queue (oldest first) and gives the remaining minutes, or
// nothing. Counts that went back empty the queue first; samples more than `window` old are
// dropped (one exactly that old stays; one from the future counts as new). An estimate needs
// pending ≥ 1 and progress of at least one item over at least `min_span` of kept samples: the
// ceiling of the minutes the pending items take at that rate, at least 1, held at the largest
// 64-bit value.
std::optional<std::int64_t> update_eta(std::deque<EtaSample>& samples, std::chrono::steady_clock::time_point now,
                                       std::int64_t processed, std::int64_t pending,
                                       std::chrono::milliseconds window, std::chrono::milliseconds min_span);

// "~{min} мин" below an hour, else "~{h} ч" with the hours rounded half away from zero; translated.
std::string eta_text(std::int64_t minutes);

// Why analysis waits, translated: "quiet", "memory", "budget", "battery" (exactly as written) or
// any other word ("Разбор ждёт").
std::string analysis_waits_text(std::string_view why);

// The tray's status line for a status, translated: the first row that holds of signed out, help
// needed (with or without the error's text), paused (with or without items pending), waiting for
// analysis, fetching, all done, an estimate, and the plain progress.
std::string status_text(const Status& status, std::optional<std::int64_t> eta_minutes);

// The state mark: attention when signed out or help is needed, then paused, fetching (working),
// nothing pending (idle), analysis waiting (paused), else working.
TrayState tray_state(const Status& status);

}  // namespace pk::backend
