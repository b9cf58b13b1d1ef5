// Stopping the back end: once per process, before the shell exits, restarts or hands over to an
// installer, every back-end child must be gone.
#pragma once

#include <functional>

#include "backend/backend.h"

namespace pk::backend {

// Stops the back end; only the first call does the work, and every call returns only when the
// work is done, so each caller may rely on the children being gone. Sets `stopped` and
// `shutting_down` (no child of the back end starts from then on: spawn_backend_child) and wakes
// every wait on Backend.wake, writes "stop" to worker.stop, kills `serve` at once, then waits
// while the worker or the model server is alive, at most the grace period, or not at all while
// the system shuts down: a wait on Backend.wake, which the supervisors notify as each child ends.
// Then kills what is left, logging "pid=<pid> SIGKILL" for each, ends the job's strays, waits for
// the supervisors' exit lines (within the grace, at least exit_lines_wait after the kills; not
// while the system shuts down) and logs "stopped". The slots and children.pid are left to the
// supervisors, which reap their children and end.
void stop_backend(Backend& backend);

// The same, with the question "is the system shutting down?" given by the caller; it is asked
// only when some child is left to wait for.
void stop_backend(Backend& backend, const std::function<bool()>& system_shutting_down);

}  // namespace pk::backend
