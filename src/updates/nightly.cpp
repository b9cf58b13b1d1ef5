/*
 * Decides in each cycle whether to look for an update and whether to install one.
 * nightly_update_loop owns the loop state and repeats nightly_update_cycle until a stop. A cycle
 * reads the hint first, since it can make the check due now, then checks, and then asks
 * night_install_due, so one cycle can go from hint to installation. The work runs through the
 * context's callbacks, and an error they return is logged and leaves the loop running.
 */
#include "updates/nightly.h"

#include <nlohmann/json.hpp>

#include "core/utf8.h"
#include "core/version.h"
#include "platform/files.h"

namespace pk::updates {

namespace {

constexpr std::chrono::seconds kCheckEvery{21600};
constexpr std::chrono::seconds kCycleWait{60};
constexpr std::uint32_t kNightFrom = 120;  // 02:00
constexpr std::uint32_t kNightTo = 299;    // 04:59

}  // namespace

std::optional<std::string> hint_version(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  // With exceptions turned off, broken JSON gives a discarded value, which is_object refuses
  // below.
  const auto doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  const auto version = doc.find("version");
  if (version == doc.end() || !version->is_string()) return std::nullopt;
  return version->get<std::string>();
}

bool night_install_due(UpdateState& state, const NightlyContext& context) {
  const PrefsFile prefs = prefs_file_snapshot(*context.prefs);
  if (!prefs.prefs.updates_install || prefs.update_failures >= 2 || state.installing.load()) return false;
  const std::uint32_t minute = context.clock.local_minute();
  if (minute < kNightFrom || minute > kNightTo) return false;
  // Both slots held for the comparison, the installer's first; nothing else holds the two at once.
  const bool matching = state.predownloaded.with([&](const std::optional<PredownloadedUpdate>& ahead) {
    return state.pending_release.with(
        [&](const std::optional<Release>& release) { return ahead && release && ahead->version == release->version; });
  });
  if (!matching) return false;
  const UpdateStatus status = update_status(state);
  // Compares with the version on offer, so a skip of some other version does not hold back the
  // install.
  if (status.available && status.skipped && *status.skipped == status.available->version) return false;
  return context.backend_idle() && !context.window_visible() && !context.system_shutting_down();
}

void nightly_update_cycle(UpdateState& state, NightlyLoopState& loop, const NightlyContext& context) {
  if (const auto text = platform::read_data_file(context.hint_file, 64 * 1024)) {
    const std::optional<std::string> hint = hint_version(*text);
    // The file may still hold the same hint a minute later; remembering its version keeps it from
    // forcing a check in each cycle.
    if (hint && is_newer_version(context.running_version, *hint) && loop.last_hint_version != hint) {
      context.log("update: сервер сообщил о " + *hint + " — проверяю");
      loop.last_hint_version = hint;
      loop.next_check_at = context.clock.now();
    }
  }

  const auto now = context.clock.now();
  if (now >= loop.next_check_at) {
    // Moved on before the check and even when none is made, so a failed or suppressed check waits
    // six hours unless a new hint comes.
    loop.next_check_at = now + kCheckEvery;
    if (prefs_snapshot(*context.prefs).updates_check && !state.installing.load()) {
      if (auto checked = context.check(); !checked) context.log("update: " + checked.error());
    }
  }

  if (night_install_due(state, context)) {
    context.log("update: ночная установка");
    if (auto installed = context.install(); !installed)
      context.log("update: ночью не поставилось: " + installed.error());
  }
}

void nightly_update_loop(UpdateState& state, const NightlyContext& context) {
  NightlyLoopState loop{.next_check_at = context.clock.now()};
  for (;;) {
    if (context.shutting_down()) return;
    nightly_update_cycle(state, loop, context);
    if (context.wake->wait_for(kCycleWait, context.shutting_down)) return;
  }
}

}  // namespace pk::updates
