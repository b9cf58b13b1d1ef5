// The update flows as the shell runs them, each on the update state in Core: the check (from the
// pages, the menu, the settings and the nightly loop), the install on demand, the nightly loop and
// the install at quit. Every function blocks for its whole exchange: run it as a task or on a
// thread of its own, never on the main thread.
#pragma once

#include <expected>
#include <string>

#include "desktop/message_dialog.h"
#include "shell/core.h"
#include "updates/check.h"
#include "updates/update_clock.h"
#include "updates/install.h"
#include "updates/install_at_quit.h"
#include "updates/nightly.h"

namespace pk::shell {

// A check's context: the time now, desktop.log, and offer_update on the clock once the answer is
// recorded.
updates::CheckContext check_context(const SharedCore& core, const updates::UpdateClock& clock);

// run_update_check on the state in Core.
std::expected<updates::UpdateStatus, std::string> run_update_check(
    const SharedCore& core, const updates::UpdateClock& clock = updates::system_update_clock());

// What the user is told of a check instead of its result (translated), nothing when the result is
// to be shown: in a build without an update server "Эта сборка Pelikord не проверяет
// обновления."; for another failed check "Не получилось проверить обновления. Проверьте
// подключение к интернету."; when the release found is the one whose installer failed its
// signature check, that failure (updates::kUnverifiedText).
std::optional<std::string> check_refusal(const updates::UpdateState& state,
                                         const std::expected<updates::UpdateStatus, std::string>& checked);

// "Проверить обновления…": a failed check is logged as "update: {err}"; a refusal (check_refusal)
// is told in the dialog; an available release (skipped or not) opens /app/update; none tells "У
// вас последняя версия — Pelikord {v}." with the running version. The dialog is titled
// "Обновления Pelikord" and not waited for.
void check_updates_from_menu(const SharedCore& core, desktop::MessageDialogs& dialogs);

// The install flow's context: the check, the preferences, the log, the back-end event, the tray's
// update entry, the back end's stop, the restart and the exit after an install (update_effects.h).
updates::InstallContext install_context(const SharedCore& core, const updates::UpdateClock& clock);

// download_and_install_update on the state in Core.
std::expected<void, std::string> install_update(const SharedCore& core,
                                                const updates::UpdateClock& clock = updates::system_update_clock());

// Whether the back end's last status lets a night install run (none yet: no).
bool backend_idle_for_install(const Core& core);

// The nightly loop's context on the clock: update-hint.json in the data directory, the back end's
// stop flag, the system's shut-down, the back end's last status, the main window's visibility, the
// check and the install above.
updates::NightlyContext nightly_context(const SharedCore& core, const updates::UpdateClock& clock);

// Starts the nightly loop on a thread of its own, on the system's clock.
void start_nightly_update_thread(const SharedCore& core);

// The install at quit, the quit thread's first step; none while the system shuts down.
void install_at_quit(const SharedCore& core);

}  // namespace pk::shell
