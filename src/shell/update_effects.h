// What the update flows do beyond the update state: the log line, the page and back-end events,
// the pre-download thread, the restart and the exit after an install.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "shell/core.h"
#include "updates/updater.h"

namespace pk::shell {

// One line of desktop.log in the back end's data directory.
void log_update(const Core& core, std::string_view text);

// The event update-available to the pages of the main window, posted to the main thread.
void emit_update_available(Core& core, const nlohmann::json& payload);
// The back-end event "update" with the payload, on a thread of its own.
void report_update_event(Core& core, nlohmann::json payload);
// predownload_update on a thread of its own, logging to desktop.log.
void start_predownload_thread(const SharedCore& core, updates::Release release);
// The application restarts (the back end is stopped already) when the run's one exit decision
// falls to it (RunState::begin_restart); does not return then. When a quit decided first, logs so
// and returns: the quit ends the process after its stop.
void restart_application(Core& core);
// The installer runs: when the run's exit decision falls to it (RunState::begin_exit), the exit is
// allowed, then asked for with code 0; when a quit or a restart decided first, that one ends the
// process. Either way it blocks until the process ends (returns only without an application, in
// tests).
void exit_after_install(Core& core);

}  // namespace pk::shell
