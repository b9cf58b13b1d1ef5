// The settings command: one setting changed at a time by the settings page, its effects applied,
// the preferences stored, and the settings answered as they now stand.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>

#include "shell/core.h"

namespace pk::app {

// Main thread. The key and value are checked (shell/pref_change.h; a refusal is answered as it
// stands and nothing else happens). `lang` and `theme` with the value already in place answer the
// settings at once. Before storing: `theme` is applied to the main window; `lang` selects the
// language and, when it changed, the menu bar (Core's, once built) is built again and the tray
// retitled;
// `autostart` writes or removes the run-at-login entry, or in an isolated run only logs — a refusal
// is logged and answered "Не получилось изменить запуск при входе" (translated), nothing stored.
// Then the 22 settings are stored (a `notify.` switch turned on also records notifyConsent; a
// storing failure answers the system's text), "pref <key>=<value as JSON>" is logged, the effects
// after storing run (Core's launcher badge, tray icon, a background update check on the task pool when
// `updates.check` is turned on, whose answer is offered, and shell::offer_update after
// `notify.updates` and `updates.install`), and the settings are answered
// as the pages see them (prefs_for_ui), as compact JSON text.
std::expected<std::string, std::string> set_pref(const shell::SharedCore& core, const std::string& key,
                                                 const nlohmann::json& value);

}  // namespace pk::app
