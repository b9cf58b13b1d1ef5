// The tray status loop: at every cycle the back end's status (backend/status.h) becomes the tray's
// status line, its pause item, the state mark and tooltip, the holiday icon of the tray and the
// main window, the last status kept (TrayStatusState) and the launcher badge. The lifecycle thread starts it once; it
// waits up to BackendTimings.status_wait between cycles on the back end's wake; the pause toggle
// (TrayHandles.wake) and the back end's stop end the wait at once.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "shell/core.h"
#include "backend/status.h"
#include "backend/status_loop.h"
#include "core/guarded.h"
#include "desktop/launcher_badge.h"
#include "shell/tray.h"

namespace pk::shell {

// The status loop's runtime state, kept in Core.tray_status.
struct TrayStatusState {
  // The back end's latest status; null until the first successful poll. The badge and the
  // nightly install read it too.
  Guarded<std::shared_ptr<const backend::Status>> last_status;
  // The points of the remaining-time estimate, oldest first.
  Guarded<std::deque<backend::EtaSample>> eta_samples;
  // The holiday icon's key last applied to the tray and the window; nothing before the first.
  Guarded<std::optional<std::string>> icon_key;
};

// The holiday icon for a status: the theme's icon when it passes the checks of backend/holiday.h,
// else the ordinary icon. Only a change of the icon's key (its canonical path, or empty) does
// anything: logs "holiday icon: <theme id>" or "holiday icon: обычный", sets the window's icon,
// puts the picture under the tray's mark and draws the mark again (in an isolated run logging
// "tray icon: <fingerprint>"). The key is kept before the file is read, so a file that fails is
// not read again until the key changes.
void apply_holiday_icon(Core& core, TrayHandles& tray, const backend::Status& status);

// One cycle after the fetch. Without a status only the status line changes ("Ход разбора
// неизвестен"). With one: the pause item (unless a toggle runs), the estimate, the status line,
// the mark, the holiday icon, the last status kept and the badge.
void show_status(const SharedCore& core, TrayHandles& tray, const std::optional<backend::Status>& status,
                 std::chrono::steady_clock::time_point now, desktop::LauncherBadge* badge);

// The loop's body: a cycle at once, then after each wait; returns when the back end is being
// stopped or there is no tray.
void run_tray_status_loop(const SharedCore& core, const std::shared_ptr<desktop::LauncherBadge>& badge);

}  // namespace pk::shell
