#include "app/run_app.h"

#include <cstdio>
#include <optional>

#include "app/page_commands.h"
#include "app/file_commands.h"
#include "app/run_events.h"
#include "app/second_instance.h"
#include "app/setup.h"
#include "app/url_scheme.h"
#include "backend/system_json.h"
#include "config/context.h"
#include "config/identity.h"
#include "core/data_dir.h"
#include "core/deep_link.h"
#include "core/i18n.h"
#include "core/languages.h"
#include "core/log.h"
#include "core/panic.h"
#include "core/window_place_file.h"
#include "desktop/application.h"
#include "desktop/launcher_badge.h"
#include "desktop/notifications.h"
#include "desktop/toolkit.h"
#include "desktop/system_tray.h"
#include "desktop/window_state.h"
#include "platform/crash.h"
#include "platform/environment.h"
#include "platform/file_manager.h"
#include "platform/known_folders.h"
#include "platform/process.h"
#include "platform/system_thread.h"
#include "platform/scheme_handler.h"
#include "shell/tray.h"
#include "shell/tray_mark.h"
#include "shell/update_flows.h"
#include "shell/update_offer.h"
#include "shell/window.h"
#include "desktop/message_dialog.h"

namespace pk::app {

namespace {

constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

// Builds the built-in configuration on a thread with an 8 MiB stack and waits for it. The context
// needs far less here; the fixed stack and its two fatal errors are kept so that the start is the
// same on systems whose main thread has a small stack.
config::AppContext build_context_on_big_stack() {
  std::optional<config::AppContext> context;
  const bool started = platform::run_on_thread_with_stack("context", kContextStackBytes, [&] {
    if (!run_thread_body("context", [&] { context = config::build_context(); })) context.reset();
  });
  if (!started) fatal_error("unable to create thread with 8MiB stack");
  if (!context) fatal_error("error while creating the application context", 101);
  return std::move(*context);
}

// The second launch's hand-over, carried out on the main thread.
void on_instance_message(const shell::SharedCoreLink& link, platform::InstanceMessage message) {
  desktop::post_to_main([link, message = std::move(message)] {
    const shell::SharedCore core = link->lock();
    desktop::MainWindow* window = core ? core->main_window.get() : nullptr;
    on_second_instance(
        message.args, message.working_dir, core != nullptr,
        [core, window](const std::string& route) { shell::open_route(*core, window, route); },
        [core, window] { shell::show_main_window(core.get(), window); });
  });
}

std::filesystem::path config_home() {
  const auto folders = platform::xdg_user_folders(platform::get_env);
  return folders ? folders->config_home : std::filesystem::path("/tmp");
}

// Starts the program again in this process with the restart's command line.
[[noreturn]] void exec_restart(const std::vector<std::string>& args) {
  const auto exe = platform::executable_path();
  if (exe) (void)platform::exec_in_this_process(*exe, restart_arguments(args));
  fatal_error("restart: the program could not be started again", 1);
}

// What the setup step is built from: the process's own parts and the program's fixed choices.
SetupInputs setup_inputs(shell::SharedCoreLink core_link, std::vector<std::string> args,
                         std::optional<std::filesystem::path> override_dir,
                         std::shared_ptr<const config::AppContext> context) {
  SetupInputs inputs;
  inputs.core_link = std::move(core_link);
  inputs.notifier = desktop::make_gdbus_notifier(desktop::NotifierOptions{
      .app_name = config::kProductName,
      .desktop_entry = kDesktopEntryId,
      .app_icon = kAppIconName,
      .app_icon_file = [] { return notice_icon_file(platform::process_env()); },
      .default_action_label = [] { return translate("Открыть Pelikord"); },
  });
  // The launcher badge, which the status loop keeps on the count of items awaiting the user.
  inputs.launcher_badge = desktop::make_launcher_badge(config::kIdentifier);
  // The Help menu's update check tells its outcome in a message dialog.
  inputs.message_dialogs = desktop::make_message_dialogs();
  inputs.args = std::move(args);
  inputs.identifier = config::kIdentifier;
  inputs.system_lang = system_language();
  inputs.window_state_file = window_state_path(override_dir, config_home(), config::kIdentifier);
  inputs.data_override = std::move(override_dir);
  inputs.window_icon = context->default_window_icon;
  inputs.context = std::move(context);
  return inputs;
}

// What the process holds while the event loop runs: the single-instance listener, and what the
// setup step leaves once it has run.
struct RunHold {
  InstanceStart instance;
  std::filesystem::path window_state_file;
  std::optional<SetupResult> setup;
};

// The setup step, once the event loop is ready; what it leaves is held for the rest of the run.
std::expected<void, std::string> run_setup(desktop::Application& app, SetupInputs inputs, RunHold& hold) {
  auto result = setup_app(app, std::move(inputs));
  if (!result) return std::unexpected(result.error());
  hold.setup = std::move(*result);
  return {};
}

// A run event of the event loop: the window's state is kept at the final exit, then the program's
// handler runs.
void on_process_run_event(desktop::RunEvent& event, RunHold& hold) {
  std::optional<SetupResult>& setup = hold.setup;
  if (event.kind == desktop::RunEventKind::kExit && setup && setup->main_window)
    desktop::store_window_state(*setup->main_window, hold.window_state_file);
  on_run_event(event, setup ? setup->core : nullptr);
  if (event.kind != desktop::RunEventKind::kExit) return;
  // The exit has begun and the back end is stopped: a later launch (or the new version an
  // installer starts) must become the running copy rather than hand over to a process whose
  // loop no longer runs, so the single-instance socket and the data folder go now.
  hold.instance.listener.reset();
  if (setup) setup->data_dir_lock.reset();
}

}  // namespace

int run_app(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);

  // A run with the data-directory override is an isolated run: no single instance, no URL scheme,
  // no run-at-login.
  const std::optional<std::filesystem::path> override_dir = data_dir_override();
  const bool isolated = override_dir.has_value();

  // The first deep link of the command line waits until Core can open it.
  if (auto route = first_deep_link_route(args)) pending_deep_link().store(*route);

  // Single instance, normal runs only: a second launch hands its arguments over and ends.
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  const auto core_link = std::make_shared<shell::CoreLink>();
  InstanceStart instance = start_single_instance(
      isolated, args, cwd,
      [core_link](platform::InstanceMessage message) { on_instance_message(core_link, std::move(message)); },
      [](std::string problem) { std::fprintf(stderr, "single instance: %s\n", problem.c_str()); });
  if (instance.role == InstanceRole::kHandedOver) return 0;
  if (instance.role == InstanceRole::kRefused) {
    std::fprintf(stderr, "single instance: %s\n", instance.error.c_str());
    return 1;
  }

  auto context = std::make_shared<const config::AppContext>(build_context_on_big_stack());

  if (!desktop::init_toolkit()) fatal_error("не удалось собрать приложение: no display");
  // The application and its task pools: Core holds a reference to it, so it stays until the
  // process ends (below).
  desktop::Application app(args);
  app.handle_termination_signals();

  SetupInputs inputs = setup_inputs(core_link, args, override_dir, context);
  RunHold hold{.instance = std::move(instance), .window_state_file = inputs.window_state_file};

  // Folders opened for the pages go to the desktop's file manager once it is known to run.
  platform::watch_file_manager();

  // The event loop; the setup step runs once it is ready.
  const int code = app.run([&](desktop::Application& running) { return run_setup(running, std::move(inputs), hold); },
                           [&](desktop::Application&, desktop::RunEvent& event) { on_process_run_event(event, hold); });

  // The back end was stopped at the final exit: nothing needs the relay any more. Transfers still
  // in progress end with the stop.
  if (hold.setup && hold.setup->relay) hold.setup->relay->stop();
  desktop::remove_tray_files();
  if (code == desktop::kRestartExitCode) {
    // The new process must become the running copy: let go of the single-instance socket first.
    hold.instance.listener.reset();
    exec_restart(args);
  }
  // Threads and tasks that hold Core may still run: the quit or an install waiting for the process
  // to end, the loops of the back end's start, a command on a task pool. They may reach the
  // application and its pools to the last moment, so neither is destroyed under them: the process
  // ends here, the back end being stopped, without returning through the application's destructor.
  std::fflush(nullptr);
  platform::exit_now(code);
}

}  // namespace pk::app
