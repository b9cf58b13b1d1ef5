/*
 * Turns exit requests without a code into an orderly quit and stops the back end before the
 * process ends or restarts.
 */
#include "app/run_events.h"

#include <chrono>
#include <thread>

#include "backend/stop.h"
#include "core/deep_link.h"
#include "shell/quit.h"

namespace pk::app {

void on_run_event(desktop::RunEvent& event, const shell::SharedCore& core) {
  if (!core) return;
  if (event.kind == desktop::RunEventKind::kExit) {
    if (core->backend) backend::stop_backend(*core->backend);
    return;
  }
  // The optional is tested, not its number: a request with code 0 passes through.
  if (event.code || core->run.exit_allowed()) return;
  event.prevent = true;
  shell::request_quit(core);
}

std::vector<std::string> restart_arguments(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  // Index 0 is kept even when it parses as a link.
  for (std::size_t i = 0; i < args.size(); ++i)
    if (i == 0 || !deep_link_route(args[i])) out.push_back(args[i]);
  return out;
}

void restart_thread(shell::SharedCore core) {
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  if (core->backend) backend::stop_backend(*core->backend);
  core->app->restart();
}

}  // namespace pk::app
