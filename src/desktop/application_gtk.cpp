#include "desktop/application.h"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "desktop/toolkit.h"
#include "platform/crash.h"

namespace pk::desktop {

Application::Application(std::vector<std::string> args, std::size_t task_workers, std::size_t blocking_workers)
    : args_(std::move(args)),
      tasks_(std::make_unique<TaskPool>(task_workers, "tasks")),
      blocking_tasks_(std::make_unique<TaskPool>(blocking_workers, "blocking")) {}

Application::~Application() = default;

int Application::run(Setup setup, RunEventHandler on_run_event) {
  handler_ = std::move(on_run_event);
  running_ = true;
  post_to_main([this, setup = std::move(setup)] {
    if (!setup) return;
    auto result = setup(*this);
    if (!result) {
      const std::string line = result.error() + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
      platform::exit_now(1);
    }
  });
  while (!exit_code_) gtk_main();
  ended_ = true;
  running_ = false;
  RunEvent final_event{RunEventKind::kExit, exit_code_, false};
  if (handler_) handler_(*this, final_event);
  return *exit_code_;
}

void Application::deliver_exit_request(std::optional<int> code) {
  RunEvent event{RunEventKind::kExitRequested, code, false};
  if (handler_) handler_(*this, event);
  if (event.prevent) return;
  if (exit_code_) return;  // the first exit that was let through decides the code
  exit_code_ = code.value_or(0);
  if (gtk_main_level() > 0) gtk_main_quit();
}

void Application::exit(int code) {
  if (post([this, code] { deliver_exit_request(code); })) return;
  // The run is ending on the main thread; its final exit decides when the process ends.
  if (ended_.load())
    while (true) std::this_thread::sleep_for(std::chrono::hours(1));
  std::fflush(nullptr);
  platform::exit_now(code);
}

void Application::request_exit() {
  post([this] { deliver_exit_request(std::nullopt); });
}

void Application::restart() {
  // When the loop has ended, the exit under way decides how the process ends: this thread only
  // waits for it.
  post([this] { deliver_exit_request(kRestartExitCode); });
  while (true) std::this_thread::sleep_for(std::chrono::hours(1));
}

bool Application::post(std::function<void()> task) {
  if (!running_.load()) return false;
  post_to_main(std::move(task));
  return true;
}

void Application::handle_termination_signals() {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    g_unix_signal_add(
        sig,
        [](gpointer self) -> gboolean {
          static_cast<Application*>(self)->request_exit();
          return G_SOURCE_CONTINUE;
        },
        this);
  }
}

}  // namespace pk::desktop
