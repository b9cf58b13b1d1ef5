#include "shell/quit.h"

#include <system_error>

#include "backend/backend.h"
#include "backend/stop.h"
#include "core/i18n.h"
#include "core/log.h"
#include "core/panic.h"
#include "shell/hooks.h"
#include "shell/page_hooks.h"
#include "shell/tray.h"

namespace pk::shell {

void request_quit(const app::SharedCore& core) {
  desktop::MainWindow* window = core->main_window.get();
  if (core->migrating.load()) {
    core->quit_after_migration.store(true);
    report_work(window, nlohmann::json{{"quitting", translate("Закончу обновление и сразу закроюсь.")}});
    if (window != nullptr) window->show();
    // The start sequence clears `migrating` before it reads quit_after_migration. When the
    // migration is still running it will see the flag and ask again; when it has ended, it may
    // have read the flag before it was set above, and nobody would ask again: quit now.
    if (core->migrating.load()) return;
  }
  if (core->quit_started.exchange(true)) return;
  if (window != nullptr) window->hide();
  set_tray_visible(*core, false);
  if (core->backend) append_log_line(core->backend->data_dir, "quit: окно спрятано, останавливаю процессы");
  try {
    spawn_thread("quit", [core] { quit_thread(core); }).detach();
  } catch (const std::system_error& e) {
    fatal_error(std::string("quit: the quit thread could not start: ") + e.what());
  }
}

void quit_thread(app::SharedCore core) {
  if (auto install = shell_hooks().install_at_quit) install(core);
  if (core->backend) backend::stop_backend(*core->backend);
  core->exit_allowed.exchange(true);
  if (auto app = core->app_handle) app->post([app] { exit_app_on_main_thread(*app); });
}

void exit_app_on_main_thread(desktop::Application& app) { app.exit(0); }

}  // namespace pk::shell
