#include "shell/quit.h"

#include <system_error>

#include "backend/backend.h"
#include "backend/stop.h"
#include "core/i18n.h"
#include "core/log.h"
#include "core/panic.h"
#include "core/thread.h"
#include "backend/start_page.h"
#include "shell/tray.h"
#include "shell/update_flows.h"

namespace pk::shell {

void request_quit(const SharedCore& core) {
  desktop::MainWindow* window = core->main_window.get();
  switch (core->run.begin_quit()) {
    case backend::QuitStep::already:
      // A quit after a restart has begun changes nothing, and says so; a second quit is silent.
      if (core->run.restart_started() && core->log)
        core->log->write("quit: выход уже начат, просьба ничего не меняет");
      return;
    case backend::QuitStep::deferred:
      // The start sequence asks again when the migration ends.
      backend::report_work(window, nlohmann::json{{"quitting", translate("Закончу обновление и сразу закроюсь.")}});
      if (window != nullptr) window->show();
      return;
    case backend::QuitStep::start:
      break;
  }
  if (window != nullptr) window->hide();
  set_tray_visible(*core, false);
  if (core->log) core->log->write("quit: окно спрятано, останавливаю процессы");
  spawn_thread("quit", [core] { quit_thread(core); }).detach();
}

void quit_thread(SharedCore core) {
  install_at_quit(core);
  if (core->backend) backend::stop_backend(*core->backend);
  core->run.allow_exit();
  const auto app = core->app;
  if (!app) return;
  // An event loop that no longer takes work: the exit goes straight to the application, which
  // waits for the run's own end when the loop has ended.
  if (!app->post([app] { exit_app_on_main_thread(*app); })) app->exit(0);
}

void exit_app_on_main_thread(desktop::Application& app) { app.exit(0); }

}  // namespace pk::shell
