/*
 * Waits for the child first and for its output reader second, with a future telling when the
 * reader is done and a stop request cutting it short, and joins the reader on each path that
 * started it.
 */
#include "backend/child_run.h"

#include <future>
#include <memory>
#include <thread>

#include "core/thread.h"

namespace pk::backend {

std::expected<ChildEnd, std::string> run_backend_child(const Backend& backend, platform::ChildCommand command,
                                                      std::optional<milliseconds> timeout, const OutputReader& read) {
  command.pipe_stdout();
  auto spawned = spawn_backend_child(backend, std::move(command));
  if (!spawned) return std::unexpected("не запустился php: " + spawned.error().text);
  platform::ChildProcess child = std::move(spawned->process);

  platform::ReadStop stop;
  // Set when the reader returns, and ready also when its body ended with a panic.
  auto finished = std::make_shared<std::promise<void>>();
  std::future<void> read_done = finished->get_future();
  auto pipe = std::make_shared<platform::UniqueFd>(std::move(spawned->stdout_pipe));
  // The thread borrows read and stop from this frame, so it must be joined before the function
  // returns.
  std::thread reader = spawn_thread("backend-output", [&read, &stop, finished, pipe] {
    read(std::move(*pipe), stop);
    finished->set_value();
  });

  ChildEnd ended;
  if (timeout) {
    ended = child.wait_for(*timeout);
  } else if (auto status = child.wait(); status) {
    ended = *status;
  } else {
    ended = std::unexpected(status.error());
  }
  // The child may still hold the pipe open, so without the stop this join could block for as long
  // as it runs.
  if (!ended) {
    stop.request();
    reader.join();
    return ended;
  }
  if (!*ended) {
    platform::kill_process_tree(child.pid());
    (void)child.wait();
  }
  if (read_done.wait_for(backend.timings.command_output_grace) != std::future_status::ready) stop.request();
  reader.join();
  return ended;
}

}  // namespace pk::backend
