/*
 * Claims and runs a background download of the pending release's installer. The first function
 * takes the predownload_running flag and the second clears it at its end, so a successful claim
 * must be followed by a run, or later claims are refused.
 */
#include "updates/predownload.h"

#include "updates/install.h"

namespace pk::updates {

std::optional<Release> take_predownload_turn(UpdateState& state, bool updates_install) {
  if (!updates_install) return std::nullopt;
  std::optional<Release> release = state.pending_release.get();
  if (!release) return std::nullopt;
  const bool held = state.predownloaded.with(
      [&](const std::optional<PredownloadedUpdate>& slot) { return slot && slot->version == release->version; });
  // The exchange is evaluated last, and only when no matching installer is held, so a refusal for
  // another reason leaves the flag untouched.
  if (held || state.predownload_running.exchange(true)) return std::nullopt;
  return release;
}

void predownload_update(UpdateState& state, const Release& release, const std::function<void(std::string_view)>& log) {
  log("update: скачиваю заранее " + release.version);
  const std::uint64_t run = start_download_run(state);
  auto installer = download_update_with_progress(release, state, run);
  if (installer)
    state.predownloaded.set(PredownloadedUpdate{.version = release.version, .installer = std::move(*installer)});
  else
    log("update: не скачалось: " + installer.error().text);
  release_download_figures(state, run);
  state.predownload_running.store(false);
}

}  // namespace pk::updates
