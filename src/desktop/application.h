// The application: the event loop on the main thread, exit requests and restarts, work posted to
// the main thread, and the task pool for asynchronous work. One per process.
//
// Exit requests reach the run-event handler on the main thread. A request without a code (a
// termination signal, the desktop asking the program to end) may be prevented by the handler; a
// request with a code is expected to go through. When a request goes through the event loop ends,
// the handler sees the final exit, and run() returns the code.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/task_pool.h"

namespace pk::desktop {

// The code of an exit that restarts the program (the largest signed 32-bit value).
inline constexpr int kRestartExitCode = 2147483647;

enum class RunEventKind { kExitRequested, kExit };

struct RunEvent {
  RunEventKind kind;
  std::optional<int> code;  // the exit code of the request; nothing for a request without one
  bool prevent = false;     // set by the handler to keep running (exit requests only)
};

// Open dialogs at one time before a further one waits for a free worker.
inline constexpr std::size_t kBlockingWorkers = 8;

class Application {
 public:
  using Setup = std::function<std::expected<void, std::string>(Application&)>;
  using RunEventHandler = std::function<void(Application&, RunEvent&)>;

  explicit Application(std::vector<std::string> args, std::size_t task_workers = 4,
                       std::size_t blocking_workers = kBlockingWorkers);
  ~Application();

  // Main thread. Runs setup once as soon as the loop runs (its error is fatal: the text goes to
  // standard error and the process ends with code 1), then serves events until an exit request
  // goes through. Returns that request's code.
  int run(Setup setup, RunEventHandler on_run_event);

  // Any thread: an exit request with a code. The first request let through decides run()'s code;
  // later ones change nothing. Once the loop has ended the exit under way stands: the call blocks
  // until the process ends (the main thread may still be at the final exit, stopping the back
  // end). Before the loop ever ran, the process ends at once with that code.
  void exit(int code);
  // Any thread: an exit request without a code.
  void request_exit();
  // Any thread but the main thread: asks for an exit with kRestartExitCode and blocks until the
  // process ends; the caller of run() starts the program again. After the loop has ended the
  // exit under way stands (no restart) and the call only blocks.
  [[noreturn]] void restart();

  // Queues the task for the main thread; false (the task dropped) when the loop no longer runs.
  bool post(std::function<void()> task);

  // Turns SIGTERM, SIGINT and SIGHUP into exit requests without a code (main thread, once).
  void handle_termination_signals();

  const std::vector<std::string>& args() const { return args_; }
  TaskPool& tasks() { return *tasks_; }
  // The pool for work that blocks its worker for as long as a user takes (the open dialogs), kept
  // apart so that it never starves the tasks above.
  TaskPool& blocking_tasks() { return *blocking_tasks_; }
  bool running() const { return running_.load(); }

 private:
  void deliver_exit_request(std::optional<int> code);

  std::vector<std::string> args_;
  std::unique_ptr<TaskPool> tasks_;
  std::unique_ptr<TaskPool> blocking_tasks_;
  RunEventHandler handler_;
  std::atomic<bool> running_{false};
  std::atomic<bool> ended_{false};  // the loop has ended: run() is at its final exit or returning
  std::optional<int> exit_code_;
};

}  // namespace pk::desktop
