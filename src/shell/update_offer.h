// The offer of an update: once a check knows of a newer release, the tray gets its entry, the
// pages the event update-available, the back end one "shown" per run, the user one notice per
// version (put off while the main window is in front), and with automatic installation on the
// installer is downloaded ahead. The same call withdraws the tray entry when no release is
// available or the user skipped it.
#pragma once

#include <string>

#include "desktop/main_window.h"
#include "shell/core.h"
#include "updates/update_clock.h"

namespace pk::shell {

// True only when the window exists, says it has the focus, is visible and is not minimised; a
// query that cannot be answered counts as not in front.
bool main_window_in_front(desktop::MainWindow* window);

// Any thread (skip_version and set_pref call it on the main one, where the window answers its
// queries at once; there the notice is shown from a thread of its own, as the notifier's calls
// wait for the notification server). Without an available release, with the skipped one, or with
// one whose installer failed its signature check: the tray entry is withdrawn, nothing else. Otherwise: the tray entry for
// {v}; with automatic installation off, the first offer of the run logs "update: предлагаю {v}"
// and reports "shown"; update-available with notes, title and version; when notify.updates is on
// and {v} was not announced yet, announce_offer (one at a time: an offer made while a notice is
// being given has it look again when done); with automatic installation on, the pre-download unless the installer of
// {v} is held or one runs.
void offer_update(const SharedCore& core, const updates::UpdateClock& clock = updates::system_update_clock());

// The offer's notice for the release available now, unless it is gone, skipped or its installer
// failed its signature check, notify.updates is off or {v} was announced: while the window is in
// front one waiting thread (deferred_update_notice) that gives it later, else the notice. The offer
// runs it one at a time (UpdateState::notice_runs), on a thread of its own when it offers on the
// main thread.
void announce_offer(const SharedCore& core, const updates::UpdateClock& clock);

// The notice "Доступна Pelikord {v}" (the title as body, or "Посмотреть, что нового, и
// установить."), opening /app/update. Nothing without consent. In quiet hours it is held, and
// dropped when the held list is full; otherwise shown. updateNotified becomes {v} only when the
// notice was held or shown, so a dropped or failed one is tried again at the next offer.
void notify_update_available(Core& core, const std::string& version, const std::string& title,
                             const updates::UpdateClock& clock);

// The waiting thread's body: every 15 s for up to a day, until the back end shuts down, {v} is no
// longer the available version, an install runs or {v} was announced; once the window has left
// the front, the notice. Clears deferral_pending on every way out.
void deferred_update_notice(std::string version, std::string title, SharedCore core,
                            updates::UpdateClock clock);

}  // namespace pk::shell
