// The update check: asks the updater for a newer release and records the answer in UpdateState.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "core/time_util.h"
#include "updates/update_state.h"

namespace pk::updates {

// The release as the pages see it: notes are the release's notes text when that is the text of a
// JSON object, else a made-up object (version, date, title "Pelikord {v}", items []); date is the
// notes' "date" string, else the publication time in UTC.
AvailableUpdate available_update(const Release& release);

// What a check needs besides the state.
struct CheckContext {
  std::function<std::int64_t()> now = unix_now;  // Unix seconds, read when the answer is in
  std::function<void(std::string_view)> log;     // one log line
  std::function<void()> offer;                   // the update offer, run once the answer is recorded
};

// Builds the updater, asks it, and on success records checkedAt, available and the pending
// release, logs "update: есть {v}" or "update: версия последняя", runs the offer and returns
// the status taken after it. A failure records nothing and its text is returned, not logged.
// Blocks for the whole network exchange.
std::expected<UpdateStatus, std::string> run_update_check(UpdateState& state, const CheckContext& context);

// The check started when automatic checks are switched on: a failure is logged as
// "update: {err}"; the status is dropped.
void background_update_check(UpdateState& state, const CheckContext& context);

}  // namespace pk::updates
