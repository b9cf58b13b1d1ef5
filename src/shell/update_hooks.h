// What the update flows reach beyond Core: the clock they wait on, the page and back-end events,
// the pre-download thread, the restart and the exit after an install, the system's shut-down. The
// defaults are the program's; tests replace them.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string_view>

#include "platform/shutdown_watch.h"
#include "state/core.h"
#include "updates/clock.h"
#include "updates/updater.h"

namespace pk::shell {

// One line of desktop.log in the back end's data directory.
void log_update(const state::Core& core, std::string_view text);

// The event update-available to the pages, posted to the main thread.
void emit_update_available(state::Core& core, const nlohmann::json& payload);
// The back-end event "update" with the payload, on a thread of its own.
void report_update_event(state::Core& core, nlohmann::json payload);
// predownload_update on a thread of its own, logging to desktop.log.
void start_predownload_thread(const state::SharedCore& core, updates::Release release);
// The application restarts (the back end is stopped already); does not return.
void restart_application(state::Core& core);
// The installer runs: the exit is allowed, then asked for with code 0; blocks until the process
// ends (at once when the event loop no longer runs).
void exit_after_install(state::Core& core);

struct UpdateHooks {
  updates::UpdateClock clock = updates::system_update_clock();
  std::function<void(state::Core&, const nlohmann::json&)> emit_page_event = emit_update_available;
  std::function<void(state::Core&, nlohmann::json)> report = report_update_event;
  std::function<void(const state::SharedCore&, updates::Release)> start_predownload = start_predownload_thread;
  std::function<void(state::Core&)> restart = restart_application;
  std::function<void(state::Core&)> exit_after_install = shell::exit_after_install;
  // An installer started now would be killed half-way.
  std::function<bool()> system_shutting_down = platform::system_shutting_down;
};

}  // namespace pk::shell
