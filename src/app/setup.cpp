#include "app/setup.h"


#include <cstdio>
#include <system_error>
#include <thread>

#include "app/page_commands.h"
#include "app/menu_dump.h"
#include "app/run_at_login.h"
#include "app/url_scheme.h"
#include "backend/backend.h"
#include "backend/resources.h"
#include "backend/start.h"
#include "backend/system_json.h"
#include "config/assets.h"
#include "config/identity.h"
#include "core/data_dir.h"
#include "core/data_layout.h"
#include "core/deep_link.h"
#include "core/i18n.h"
#include "core/languages.h"
#include "core/log.h"
#include "core/panic.h"
#include "core/prefs.h"
#include "core/system_proxy.h"
#include "core/thread.h"
#include "core/token.h"
#include "desktop/application.h"
#include "desktop/menu_bar.h"
#include "desktop/message_dialog.h"
#include "desktop/page_bridge.h"
#include "desktop/window_state.h"
#include "platform/port_probe.h"
#include "platform/autostart.h"
#include "platform/crash.h"
#include "platform/environment.h"
#include "platform/file_lock.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "relay/net_relay.h"
#include "shell/glass.h"
#include "shell/menu.h"
#include "shell/navigation.h"
#include "shell/notices.h"
#include "shell/notification_poller.h"
#include "shell/quit.h"
#include "shell/tray.h"
#include "shell/tray_status.h"
#include "shell/update_flows.h"
#include "shell/window.h"
#include "updates/update_state.h"
#include "updates/updater.h"

namespace pk::app {

namespace {

// Starts the relay. The back end's port was free but not reserved, so the system may hand the same
// port to the relay; the back end could then never listen. In that case the relay is started again
// (while the first one still holds the port) and the first one stopped.
std::optional<relay::NetRelay> start_relay(const SharedLog& log, const std::optional<SystemProxy>& proxy,
                                           std::uint16_t backend_port) {
  relay::RelayOptions options;
  options.system_proxy = proxy;
  auto relay = relay::start_net_relay(log, options);
  if (!relay) return std::nullopt;
  for (int attempt = 0; attempt < 8 && relay->port() == backend_port; ++attempt) {
    auto again = relay::start_net_relay(log, options);
    relay->stop();
    if (!again) return std::nullopt;
    relay = std::move(again);
  }
  return std::move(*relay);
}

std::string yes_no(bool b) { return b ? "true" : "false"; }

// A data folder that cannot be used: the line goes to standard error at once, then the dialog,
// which a termination signal closes too; then the run ends as a failed setup step ends it, the
// line already written.
[[noreturn]] void refuse_start(const std::string& line, const std::string& title, const std::string& text) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  desktop::show_error_and_wait(title, text);
  platform::exit_now(1);
}

// Takes the data directory's lock, which the caller holds for the rest of the process (a restart's
// exec lets go of it, the descriptor being close-on-exec). A second program on the same folder is
// refused: two would overwrite each other's exchange files and stop each other's children.
std::expected<platform::UniqueFd, DataDirRefusal> lock_data_dir(const DataLayout& layout) {
  const std::filesystem::path& data_dir = layout.root();
  const std::filesystem::path path = layout.data_lock();
  auto lock = platform::lock_file_exclusive(path, std::to_string(platform::current_process_id()) + "\n");
  if (lock) return std::move(*lock);
  if (lock.error().held_elsewhere) return std::unexpected(data_dir_in_use(data_dir, lock.error().holder_note));
  return std::unexpected(data_dir_unusable(data_dir, path.string() + ": " + lock.error().reason));
}

// The back end's address (the one holder of its port, which the back end moves) and the
// capability that lets its pages and the start page call the shell.
struct PortAndAuthority {
  std::shared_ptr<backend::BackendAddress> address;
  std::shared_ptr<config::PermissionAuthority> authority;
};

std::expected<PortAndAuthority, std::string> choose_port_and_authority() {
  const auto port = platform::free_loopback_port();
  if (!port) return std::unexpected(port.error());
  auto authority = std::make_shared<config::PermissionAuthority>(config::all_manifests());
  if (auto added = authority->add_capability(config::bridge_capability(*port)); !added)
    return std::unexpected(added.error());
  return PortAndAuthority{std::make_shared<backend::BackendAddress>(*port), std::move(authority)};
}

// The data directory, settled and locked: nothing may be written into a folder another program
// is using.
struct LockedDataDir {
  DataDir dir;
  DataLayout layout;  // of dir
  platform::UniqueFd lock;
};

std::expected<LockedDataDir, DataDirRefusal> settle_data_dir(const std::string& identifier) {
  auto data = resolve_data_dir(process_data_dir_places(identifier));
  if (!data) return std::unexpected(data_dir_unusable(data.error().folder, data.error().reason));
  DataLayout layout(data->path);
  auto lock = lock_data_dir(layout);
  if (!lock) return std::unexpected(lock.error());
  return LockedDataDir{std::move(*data), std::move(layout), std::move(*lock)};
}

// Creates the main window, hidden, on the start page; it is shown unless the start-up rule keeps
// it hidden. Its handlers reach Core through the link, which is bound once Core exists; the page
// bridge is attached before the first page loads, once the saved window state is restored.
std::expected<shell::CreatedMainWindow, std::string> open_main_window(const SetupInputs& in,
                                                                       const DataLayout& layout,
                                                                       const PortAndAuthority& bridge_access,
                                                                       const Prefs& prefs, const SharedLog& log) {
  shell::MainWindowOptions options;
  options.layout = layout;
  options.isolated = in.data_override.has_value();
  options.address = bridge_access.address;
  const shell::SharedCoreLink link = in.core_link;
  options.theme = prefs.theme;
  // The values the glass look is decided from do not exist on this desktop.
  options.glass = shell::decide_glass();
  options.args = in.args;
  options.deep_link_pending = pending_deep_link().has_route();
  options.icon = in.window_icon;
  options.on_event = [link](desktop::MainWindow& w, desktop::WindowEvent e) {
    shell::on_main_window_event(w, e, link->lock());
  };
  if (options.isolated) {
    options.start_page_probe = shell::start_page_probe_script();
    options.log = log;
  }
  options.on_retry = [link] {
    if (const shell::SharedCore core = link->lock()) core->run.request_retry();
  };
  options.on_page_unreached = [link](const std::string& url, bool refused) {
    if (const shell::SharedCore core = link->lock()) shell::follow_page_unreached(core, url, refused);
  };
  options.before_first_page = [authority = bridge_access.authority, address = bridge_access.address,
                               state_file = in.window_state_file,
                               link](desktop::MainWindow& w) {
    restore_window_state(w, state_file);
    desktop::PageBridgeConfig bridge;
    bridge.window_label = "main";
    bridge.local_scheme = std::string(config::kAssetScheme);
    bridge.local_host = std::string(config::kAssetHost);
    bridge.authority = authority;
    // The back end's origin is granted only while the listener on its port is the program's own.
    bridge.origin_trusted = [address](const std::string&) {
      return !platform::loopback_port_held_outside_job(address->port());
    };
    bridge.handler = [link](const desktop::BridgeCall& call, const desktop::BridgeReply& reply) {
      return dispatch_command(call, reply, link->lock());
    };
    desktop::attach_page_bridge(w, std::move(bridge));
  };
  return shell::create_main_window(std::move(options));
}

// The folder the back end ships in, next to the program; the working folder stands in when the
// program's own path cannot be read.
std::filesystem::path resource_dir_of(const std::optional<std::filesystem::path>& exe) {
  std::error_code cwd_error;
  return strip_verbatim_prefix(exe ? exe->parent_path() : std::filesystem::current_path(cwd_error));
}

// The back-end record.
std::shared_ptr<backend::Backend> make_backend_record(const SetupInputs& in,
                                                      const std::optional<std::filesystem::path>& exe,
                                                      const DataLayout& layout, const SharedLog& log,
                                                      const std::shared_ptr<backend::BackendAddress>& address,
                                                      const std::optional<relay::NetRelay>& relay,
                                                      const std::optional<SystemProxy>& proxy) {
  backend::BackendSetup setup;
  setup.resource_dir = resource_dir_of(exe);
  setup.layout = layout;
  setup.address = address;
  setup.shell_token = random_hex_token();
  if (relay) setup.net_relay = relay->value();
  setup.proxy = proxy;
  setup.log = log;
  setup.system_lang = in.system_lang;
  return backend::make_backend(std::move(setup));
}

// The desktop's proxy and the relay, which uses it when the environment names none, and for the
// tests of an isolated run the relay value in relay-test.txt. None of it needs the window: it is
// settled on a thread of its own while the window is built (the start page's load, not this,
// holds the main thread then), and joined before the back-end record needs it.
struct Network {
  std::optional<SystemProxy> proxy;
  std::optional<relay::NetRelay> relay;
};

class NetworkSetup {
 public:
  NetworkSetup(const DataLayout& layout, SharedLog log, std::uint16_t backend_port, bool isolated)
      : thread_(spawn_thread("setup-network", [this, layout, log, backend_port, isolated] {
          network_.proxy = read_system_proxy();
          network_.relay = start_relay(log, network_.proxy, backend_port);
          if (isolated && network_.relay) {
            if (auto written = relay::write_relay_test_file(layout, network_.relay->value()); !written)
              log->write(std::string(kRelayTestFile) + ": " + written.error());
          }
        })) {}
  ~NetworkSetup() { wait(); }
  NetworkSetup(const NetworkSetup&) = delete;
  NetworkSetup& operator=(const NetworkSetup&) = delete;

  Network& wait() {
    if (thread_.joinable()) thread_.join();
    return network_;
  }

 private:
  Network network_;
  std::thread thread_;
};

// What a run leaves for those who look at it from outside (the relay value for the tests of an
// isolated run is written before): the start line, and in a normal run the URL scheme registered
// to this program.
void record_the_start(const backend::Backend& backend, const std::optional<std::filesystem::path>& exe,
                      const std::optional<relay::NetRelay>& relay, bool proxy, bool isolated, bool start_hidden) {
  backend.log->write(
      start_line(config::kVersion, backend.address->port(), backend.app_dir, relay.has_value(), proxy, isolated, start_hidden));
  if (!isolated && exe) {
    if (auto line = url_scheme_log_line(register_url_scheme(strip_verbatim_prefix(*exe)))) backend.log->write(*line);
  }
}

// Writes the run-at-login entry when the setting is on, in a normal run only, and only for a
// program in a place that lasts; a failure is logged and the start goes on.
void apply_run_at_login(const SetupInputs& in, const std::optional<std::filesystem::path>& exe, const Log& log,
                        bool wanted) {
  if (in.data_override || !wanted) return;
  if (!exe || !is_permanent_location(*exe)) {
    log.write("autostart: запущено не из постоянного места, путь не трогаю");
    return;
  }
  const auto folders = platform::xdg_user_folders(platform::get_env);
  const std::expected<void, std::string> enabled =
      folders ? platform::enable_autostart(*folders, autostart_entry(), strip_verbatim_prefix(*exe))
              : std::expected<void, std::string>(std::unexpected(folders.error()));
  if (!enabled) log.write("autostart: " + enabled.error());
}

// Starts the threads that run beside the event loop, each with its own share of Core; the back-end
// start comes last, once everything it reports to exists.
// The back-end start reaches the window, the tray, the quit and the status loop through its hooks.
void start_background_threads(const shell::SharedCore& core, backend::BackendStart start) {
  backend::start_system_json_writer(core->backend, core->monitor);
  // The first figures are measured now, so the tray's resources line holds them before its menu
  // first opens and the pages' first `resources` answer carries them.
  shell::refresh_tray_resources(core);
  shell::start_nightly_update_thread(core);
  start.hooks.status_loop = [core] { shell::run_tray_status_loop(core, core->launcher_badge); };
  start.hooks.request_quit = [core] { shell::request_quit(core); };
  start.hooks.open_page = [core](const std::string& route) {
    shell::navigate_main_window(*core, core->main_window.get(), route);
  };
  start.hooks.backend_answers = [core] { shell::follow_serve_answers(core); };
  start.hooks.notification_loop = [core] { shell::notification_loop(core); };
  start.hooks.set_tray_status = [core](const std::string& text) {
    shell::set_tray_status(*core, [text] { return translate(text); });
  };
  start.hooks.dump_menus = [core] { dump_menus_of(*core); };
  spawn_thread("backend-start", [start = std::move(start)] { backend::start_backend(start); }).detach();
}

// Builds the application menu and the tray, stores them in Core, and registers the notification
// actions.
std::expected<void, std::string> build_menus_and_tray(const shell::SharedCore& core) {
  auto bar = desktop::make_menu_bar(*core->main_window);
  if (!bar) return std::unexpected(bar.error());
  if (auto built = shell::build_app_menu(core, **bar); !built) return std::unexpected(built.error());
  core->menus->menu_bar.set(*bar);
  auto tray = shell::build_tray(core);
  if (!tray) return std::unexpected(tray.error());
  core->menus->tray.set(*tray);
  shell::register_notification_actions(core);
  return {};
}

}  // namespace

std::string start_line(const std::string& version, std::uint16_t port, const std::filesystem::path& app_dir,
                       bool relay, bool proxy, bool isolated, bool hidden) {
  return "start " + version + " port=" + std::to_string(port) + " app=" + app_dir.string() + " relay=" +
         yes_no(relay) + " proxy=" + yes_no(proxy) + " test=" + yes_no(isolated) + " hidden=" + yes_no(hidden);
}

DataDirRefusal data_dir_in_use(const std::filesystem::path& data_dir, std::string holder_note) {
  std::string pid = std::move(holder_note);
  while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
  return {"the data folder " + data_dir.string() + " is in use by another running " + config::kProductName +
              (pid.empty() ? "" : " (pid " + pid + ")"),
          "Папка данных {p} уже занята: с ней работает другой запущенный Pelikord. Закройте его и запустите "
          "Pelikord снова.",
          {{"p", data_dir.string()}}};
}

DataDirRefusal data_dir_unusable(const std::optional<std::filesystem::path>& data_dir, std::string reason) {
  if (!data_dir) return {reason, "Pelikord не может работать с папкой данных: {r}", {{"r", reason}}};
  return {"the data folder " + data_dir->string() + " cannot be used: " + reason,
          "Pelikord не может работать с папкой данных {p}: {r}",
          {{"p", data_dir->string()}, {"r", reason}}};
}

std::expected<SetupResult, std::string> setup_app(desktop::Application& app, SetupInputs in) {
  const bool isolated = in.data_override.has_value();
  const auto bridge_access = choose_port_and_authority();
  if (!bridge_access) return std::unexpected(bridge_access.error());
  auto data = settle_data_dir(in.identifier);
  if (!data) {
    // No preferences can be read: the texts come in the system's language.
    const auto exe = platform::executable_path();
    load_translations(resource_dir_of(exe) / "app");
    set_language(language_for_setting("", in.system_lang));
    refuse_start(data.error().line, translate("Pelikord не запустился"),
                 translate_with(data.error().text, data.error().values));
  }
  // The data directory's paths and the one log of this run: every part that reads or writes a
  // file there or writes lines gets them from here.
  const DataLayout& layout = data->layout;
  const SharedLog log = make_log(layout);

  PrefsStore store = load_prefs_store(layout, log);
  const Prefs prefs = prefs_snapshot(store);

  NetworkSetup network_setup(layout, log, bridge_access->address->port(), isolated);
  auto created = open_main_window(in, layout, *bridge_access, prefs, log);
  if (!created) return std::unexpected(created.error());
  std::shared_ptr<desktop::MainWindow> window(std::move(created->window));

  // From here on a panic leaves crash.flag, which the next start reports.
  const auto crash_flag = layout.crash_flag();
  install_panic_marker_hook(crash_flag);

  Network& network = network_setup.wait();
  const std::optional<SystemProxy>& proxy = network.proxy;
  std::optional<relay::NetRelay>& relay = network.relay;

  const auto exe = platform::executable_path();
  const std::shared_ptr<backend::Backend> backend =
      make_backend_record(in, exe, layout, log, bridge_access->address, relay, proxy);
  // What follows a move of the back end or an end of serve is the shell's (shell/window.h). The
  // supervisors start once Core is bound.
  backend->on_port_moved = [link = in.core_link](std::uint16_t port) {
    if (const shell::SharedCore core = link->lock()) shell::follow_port_move(core, port);
  };
  backend->on_serve_ended = [link = in.core_link] {
    if (const shell::SharedCore core = link->lock()) shell::follow_serve_ended(core);
  };
  record_the_start(*backend, exe, relay, proxy.has_value(), isolated, created->start_hidden);

  // Core is built while the pending deep link is held, so a link handed over meanwhile is either
  // in the first route or opened through Core. The update record starts with the skipped version
  // the preferences hold.
  updates::remove_old_installer_folders();
  auto update_state = std::make_shared<updates::UpdateState>(updates::configured_updater_factory(*in.context, proxy),
                                                             prefs_file_snapshot(store).skipped_version);
  shell::SharedCore core = pending_deep_link().with_lock([&](std::optional<std::string>& pending) {
    std::optional<std::string> route = std::move(pending);
    pending.reset();
    return std::make_shared<shell::Core>(shell::CoreParts{
        .app = &app,
        .main_window = window,
        .layout = layout,
        .log = log,
        .backend = backend,
        .prefs_store = std::move(store),
        .monitor = backend::new_resource_monitor(backend->timings),
        .update_state = update_state,
        .notifier = in.notifier,
        .launcher_badge = in.launcher_badge,
        .message_dialogs = in.message_dialogs,
        .bridge_authority = bridge_access->authority,
        .pending_route = initial_route(std::move(route), layout),
        .isolated = isolated,
        .window_shown = !created->start_hidden,
        .glass = created->glass,
    });
  });
  in.core_link->bind(core);
  // A preferences file that could not be read is kept aside by the first save of this start: the
  // user hears of it once, in a notice, with where it lies now.
  core->prefs_store.set_kept_aside_listener(
      [weak = std::weak_ptr<shell::Core>(core)](const std::filesystem::path& kept) {
        spawn_thread("prefs-notice", [weak, kept] {
          if (const shell::SharedCore shared = weak.lock())
            (void)shell::show_notice(*shared, shell::prefs_kept_aside_notice(kept));
        }).detach();
      });

  apply_run_at_login(in, exe, *log, prefs.autostart);

  // The texts come with the back end; the menus and the tray are built in the language chosen.
  load_translations(backend->app_dir);
  set_language(language_for_setting(prefs.lang, in.system_lang));
  if (auto built = build_menus_and_tray(core); !built)
    return std::unexpected(built.error());

  // The start's shares of the run state and the preferences keep Core alive while it runs.
  start_background_threads(core,
                           backend::BackendStart{.crash_flag = crash_flag,
                                                 .backend = backend,
                                                 .window = window,
                                                 .run = std::shared_ptr<backend::RunState>(core, &core->run),
                                                 .prefs = std::shared_ptr<PrefsStore>(core, &core->prefs_store),
                                                 .isolated = isolated,
                                                 .no_database_yet = data->dir.no_database_yet,
                                                 .start_hidden = created->start_hidden});
  return SetupResult{core, window, std::move(relay), std::move(data->lock)};
}

}  // namespace pk::app
