// What the process does with the event loop's run events, and the restart.
#pragma once

#include <string>
#include <vector>

#include "shell/core.h"
#include "desktop/application.h"

namespace pk::app {

// The run-event handler. Final exit: stop the back end (backend::stop_backend) when Core exists.
// An exit request without a code while Core exists and the quit sequence has not finished:
// prevented, and the quit requested (shell::request_quit, which defers it to the end of a
// migration). Any request with a code (the quit's own exit, a restart) goes through.
void on_run_event(desktop::RunEvent& event, const shell::SharedCore& core);

// The command line a restart starts the program with: the same arguments without the deep links
// (the page that the restart asked for is opened from open-after-restart.txt, not the old link).
std::vector<std::string> restart_arguments(const std::vector<std::string>& args);

// The thread behind a restart the page asked for: waits 300 ms, stops the back end, then asks the
// application to restart. Does not return.
[[noreturn]] void restart_thread(shell::SharedCore core);

}  // namespace pk::app
