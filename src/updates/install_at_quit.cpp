/*
 * Puts a row of conditions before an install at quit, and nothing is downloaded here: without a
 * matching installer at hand the quit just goes on. The back end is stopped only once all
 * conditions hold.
 */
#include "updates/install_at_quit.h"

#include "updates/install.h"

namespace pk::updates {

void install_at_quit(UpdateState& state, const QuitInstallContext& context) {
  const PrefsFile prefs = prefs_file_snapshot(*context.prefs);
  if (!prefs.prefs.updates_install || prefs.update_failures >= 2) return;
  // The system kills what runs at shut-down: an installer started now would leave a broken install.
  if (context.system_shutting_down()) return;
  // Comes after the settings and shut-down tests, so their returns leave the flag and the
  // pre-downloaded installer untouched.
  if (state.installing.exchange(true)) return;

  const std::optional<Release> release = state.pending_release.get();
  std::optional<PredownloadedUpdate> ahead = state.predownloaded.take();
  if (!release || !ahead || ahead->version != release->version) return;
  if (prefs.skipped_version == release->version || installer_rejected(state, *release)) return;

  context.stop_backend();
  const auto installed = hand_over_installer(state, *release, ahead->installer);
  if (installed)
    context.log("update: поставлено при выходе " + release->version);
  else
    context.log("update: при выходе не поставилось: " + installed.error());
  count_install_result(*context.prefs, installed.has_value());
}

}  // namespace pk::updates
