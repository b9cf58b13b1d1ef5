#include "backend/stop.h"

#include <vector>

#include "core/data_layout.h"
#include "core/log.h"
#include "platform/files.h"
#include "platform/job.h"
#include "platform/shutdown_watch.h"

namespace pk::backend {

void stop_backend(Backend& backend) { stop_backend(backend, platform::system_shutting_down); }

void stop_backend(Backend& b, const std::function<bool()>& system_shutting_down) {
  // Held for the whole call: a second caller waits here until the first has finished.
  std::lock_guard stopped(b.stopped_mutex);
  if (b.stopped) return;
  b.stopped = true;
  // Set before the slots are read: a supervisor that holds its slot now finishes its start and
  // leaves the pid there; one that takes its slot later sees the stop and starts nothing.
  {
    // Under the start gate: a child being started now is started before the flag is set, and
    // every later start sees it.
    std::lock_guard gate(b.start_gate);
    b.shutting_down.store(true);
  }
  b.wake.notify();  // every wait of the back end's threads ends now
  if (auto asked = platform::overwrite_file(b.layout.worker_stop(), "stop"); !asked)
    b.log->write(std::string(kWorkerStopFile) + ": " + asked.error());

  std::vector<std::uint32_t> waiting;
  for (const auto& component : b.components) {
    std::lock_guard slot(component->slot_mutex);
    if (!component->slot) continue;
    if (component->name == "serve")
      platform::kill_process_tree(*component->slot);
    else
      waiting.push_back(*component->slot);
  }

  auto any_alive = [&] {
    for (auto pid : waiting)
      if (platform::is_process_alive(pid)) return true;
    return false;
  };
  auto lines_written = [&] {
    for (const auto& component : b.components)
      if (component->exit_unlogged.load()) return false;
    return true;
  };
  if (!any_alive() && lines_written()) {
    platform::end_job_strays();
    b.log->write("stopped");
    return;
  }
  const bool shutdown = system_shutting_down();
  const auto start = b.wake.clock().now();
  const milliseconds grace = shutdown ? milliseconds(0) : b.timings.stop_grace;
  // The supervisors notify the wake when a child has ended and again when its exit line is written.
  b.wake.wait_until(start + grace, [&] { return !any_alive(); });
  for (auto pid : waiting) {
    if (!platform::is_process_alive(pid)) continue;
    // Logged just before the kill: once it is sent, the supervisor may log the child's end at once.
    b.log->write("pid=" + std::to_string(pid) + " SIGKILL");
    platform::kill_process_tree(pid);
  }
  // What the children started and left behind (a detached grandchild the shell adopted when its
  // parent ended) carries the job value and ends here too.
  platform::end_job_strays();
  // The supervisors write each child's exit line once they have reaped it; the process may end
  // right after this call, so their lines are waited for, within the grace (at least
  // exit_lines_wait after the kills).
  if (!shutdown)
    b.wake.wait_until(std::max(start + grace, b.wake.clock().now() + b.timings.exit_lines_wait), lines_written);
  b.log->write("stopped");
}

}  // namespace pk::backend
