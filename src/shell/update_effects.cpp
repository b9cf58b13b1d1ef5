/*
 * Carries the effects of an update out of the update code: log lines, events to the page and the
 * back end, the background download and the end of the process. The last two functions ask the run
 * state first, so only one of quit, restart and install decides how the process ends.
 */
#include "shell/update_effects.h"

#include <chrono>
#include <thread>

#include "backend/backend.h"
#include "backend/commands.h"
#include "core/log.h"
#include "core/panic.h"
#include "core/thread.h"
#include "desktop/application.h"
#include "desktop/main_window.h"
#include "desktop/toolkit.h"
#include "updates/predownload.h"
#include "updates/update_state.h"

namespace pk::shell {

void log_update(const Core& core, std::string_view text) {
  if (core.log) core.log->write(text);
}

void emit_update_available(Core& core, const nlohmann::json& payload) {
  const std::shared_ptr<desktop::MainWindow> window = core.main_window;
  if (!window) return;
  // The window and the payload are copied into the closure, because it runs after this function
  // has returned.
  desktop::post_to_main([window, payload] { window->emit_page_event("update-available", payload); });
}

void report_update_event(Core& core, nlohmann::json payload) {
  if (core.backend) backend::send_backend_event(core.backend, "update", std::move(payload));
}

void start_predownload_thread(const SharedCore& core, updates::Release release) {
  spawn_thread("predownload", [core, release = std::move(release)] {
    updates::predownload_update(*core->update_state, release, [&core](std::string_view line) { log_update(*core, line); });
  }).detach();
}

void restart_application(Core& core) {
  if (!core.run.begin_restart()) {
    log_update(core, "restart: выход уже начат, просьба ничего не меняет");
    return;
  }
  if (core.app) core.app->restart();
}

void exit_after_install(Core& core) {
  if (core.run.begin_exit()) {
    // Allowed first, so the run-event handler lets this exit through instead of starting a quit.
    core.run.allow_exit();
    if (core.app) core.app->exit(0);
  }
  // Without an application nothing would end the process, so the wait below would never finish.
  if (!core.app) return;
  while (true) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace pk::shell
