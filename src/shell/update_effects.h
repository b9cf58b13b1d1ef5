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
// The application restarts (the back end is stopped already); does not return.
void restart_application(Core& core);
// The installer runs: the exit is allowed, then asked for with code 0; blocks until the process
// ends (at once when the event loop no longer runs).
void exit_after_install(Core& core);

}  // namespace pk::shell
