// Downloading the pending release's installer ahead, while automatic installation is on, so that
// the night install and the install at quit need no network.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "updates/update_state.h"

namespace pk::updates {

// The offer's part: with automatic installation on, the pending release when its installer should
// be downloaded now (no installer of its version is held and no pre-download runs). Then
// predownload_running has been taken, and the caller must run predownload_update with the release
// on a thread of its own.
std::optional<Release> take_predownload_turn(UpdateState& state, bool updates_install);

// The pre-download thread's body: logs "update: скачиваю заранее {v}", downloads as a run of its
// own and on success keeps the installer in predownloaded (replacing whatever it held); a failure
// is logged as "update: не скачалось: {e}" and leaves the slot alone. Then releases the figures
// and clears predownload_running. Blocks for the whole download.
void predownload_update(UpdateState& state, const Release& release, const std::function<void(std::string_view)>& log);

}  // namespace pk::updates
