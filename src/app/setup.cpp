#include "app/setup.h"


#include <system_error>

#include "app/commands.h"
#include "app/run_at_login.h"
#include "app/url_scheme.h"
#include "backend/backend.h"
#include "backend/resources.h"
#include "config/assets.h"
#include "config/identity.h"
#include "core/data_dir.h"
#include "core/deep_link.h"
#include "core/i18n.h"
#include "core/languages.h"
#include "core/log.h"
#include "core/panic.h"
#include "core/prefs.h"
#include "core/system_proxy.h"
#include "core/token.h"
#include "desktop/application.h"
#include "desktop/page_bridge.h"
#include "desktop/window_state.h"
#include "platform/autostart.h"
#include "platform/environment.h"
#include "platform/file_lock.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "relay/net_relay.h"
#include "shell/glass.h"
#include "shell/window.h"
#include "updates/update_state.h"
#include "updates/updater.h"

namespace pk::app {

namespace {

// A free loopback port for the back end: bound with port 0 and released at once.
std::expected<std::uint16_t, std::string> pick_backend_port() {
  auto listener = platform::listen_tcp("127.0.0.1:0");
  if (!listener) return std::unexpected(listener.error());
  if (listener->port == 0) return std::unexpected("no port for the back end");
  return listener->port;
}

// Starts the relay. The back end's port was free but not reserved, so the system may hand the same
// port to the relay; the back end could then never listen. In that case the relay is started again
// (while the first one still holds the port) and the first one stopped.
std::optional<relay::NetRelay> start_relay(const SharedLogSink& sink, const std::optional<SystemProxy>& proxy,
                                           std::uint16_t backend_port) {
  relay::RelayOptions options;
  options.system_proxy = proxy;
  auto relay = relay::start_net_relay(sink, options);
  if (!relay) return std::nullopt;
  for (int attempt = 0; attempt < 8 && relay->port() == backend_port; ++attempt) {
    auto again = relay::start_net_relay(sink, options);
    relay->stop();
    if (!again) return std::nullopt;
    relay = std::move(again);
  }
  return std::move(*relay);
}

std::string yes_no(bool b) { return b ? "true" : "false"; }

// Takes the data directory's lock for the rest of the process (a restart's exec lets go of it, the
// descriptor being close-on-exec). A second program on the same folder is refused: two would
// overwrite each other's exchange files and stop each other's children.
std::expected<void, std::string> hold_data_dir_lock(const std::filesystem::path& data_dir) {
  static platform::UniqueFd held;
  const std::filesystem::path path = data_dir / kDataLockFileName;
  auto lock = platform::lock_file_exclusive(path, std::to_string(platform::current_process_id()) + "\n");
  if (lock) {
    held = std::move(*lock);
    return {};
  }
  if (lock.error().held_elsewhere) {
    std::string pid = lock.error().holder_note;
    while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
    return std::unexpected("the data folder " + data_dir.string() + " is in use by another running " +
                           config::kProductName + (pid.empty() ? "" : " (pid " + pid + ")"));
  }
  return std::unexpected("the data folder " + data_dir.string() + " cannot be used: " + path.string() + ": " +
                         lock.error().reason);
}

}  // namespace

std::string start_line(const std::string& version, std::uint16_t port, const std::filesystem::path& app_dir,
                       bool relay, bool proxy, bool isolated, bool hidden) {
  return "start " + version + " port=" + std::to_string(port) + " app=" + app_dir.string() + " relay=" +
         yes_no(relay) + " proxy=" + yes_no(proxy) + " test=" + yes_no(isolated) + " hidden=" + yes_no(hidden);
}

std::expected<SetupResult, std::string> setup_app(SetupInputs in) {
  // 1. Isolated run.
  const bool isolated = in.data_override.has_value();

  // 2. Back-end port.
  const auto port = pick_backend_port();
  if (!port) return std::unexpected(port.error());

  // 3. The capability that lets the back end's pages and the start page call the shell.
  auto authority = std::make_shared<config::PermissionAuthority>(config::all_manifests());
  if (auto added = authority->add_capability(config::bridge_capability(*port)); !added)
    return std::unexpected(added.error());

  // 4. Data directory.
  auto places = process_data_dir_places(std::string(config::kIdentifier));
  const auto data = resolve_data_dir(places);
  if (!data) return std::unexpected(data.error());
  const std::filesystem::path data_dir = data->path;
  if (auto locked = hold_data_dir_lock(data_dir); !locked) return std::unexpected(locked.error());

  // 5. Preferences.
  PrefsStore store = load_prefs_store(data_dir);
  const Prefs prefs = prefs_snapshot(store);

  // 6. Glass look: the values it is decided from do not exist on this desktop.
  const bool glass = shell::decide_glass();

  // 7 and 8. Main window, hidden at creation, shown unless the start-up rule keeps it hidden.
  shell::MainWindowOptions window_options;
  window_options.data_dir = data_dir;
  window_options.isolated = isolated;
  window_options.backend_port = *port;
  window_options.theme = prefs.theme;
  window_options.glass = glass;
  window_options.args = in.args;
  window_options.deep_link_pending = pending_deep_link().has_route();
  window_options.icon = in.window_icon;
  const state::SharedCoreLink link = in.core_link;
  window_options.on_event = [link](desktop::MainWindow& w, desktop::WindowEvent e) {
    const state::SharedCore core = link->lock();
    shell::on_main_window_event(w, e, core);
  };
  window_options.on_retry = [link] {
    if (const state::SharedCore core = link->lock()) core->run.request_retry();
  };
  const std::filesystem::path state_file = in.window_state_file;
  const std::shared_ptr<CommandContext> commands = in.commands;
  window_options.before_first_page = [authority, state_file, link, commands](desktop::MainWindow& w) {
    restore_window_state(w, state_file);
    desktop::PageBridgeConfig bridge;
    bridge.window_label = "main";
    bridge.local_scheme = std::string(config::kAssetScheme);
    bridge.local_host = std::string(config::kAssetHost);
    bridge.authority = authority;
    bridge.handler = [link, commands](const desktop::BridgeCall& call, const desktop::BridgeReply& reply) {
      return dispatch_command(call, reply, link->lock(), *commands);
    };
    desktop::attach_page_bridge(w, std::move(bridge));
  };
  auto created = shell::create_main_window(std::move(window_options));
  if (!created) return std::unexpected(created.error());
  std::shared_ptr<desktop::MainWindow> window(std::move(created->window));
  const bool start_hidden = created->start_hidden;
  const bool created_glass = created->glass;

  // 9. Crash marker.
  const auto crash_flag = data_dir / "crash.flag";
  install_panic_marker_hook(crash_flag);

  // 11 before 10: the relay uses the system proxy when the environment names none.
  const std::optional<SystemProxy> proxy = read_system_proxy();

  // 10. Relay.
  const SharedLogSink sink = make_log_sink(log_file_path(data_dir));
  std::optional<relay::NetRelay> relay = start_relay(sink, proxy, *port);
  std::optional<std::string> relay_value;
  if (relay) relay_value = relay->value();

  // 12. Back-end record.
  // The back end ships next to the program; the working folder stands in when the program's own
  // path cannot be read.
  const auto exe = platform::executable_path();
  std::error_code cwd_error;
  const std::filesystem::path resource_dir =
      strip_verbatim_prefix(exe ? exe->parent_path() : std::filesystem::current_path(cwd_error));
  backend::BackendSetup backend_setup;
  backend_setup.resource_dir = resource_dir;
  backend_setup.data_dir = data_dir;
  backend_setup.port = *port;
  backend_setup.shell_token = random_hex_token();
  backend_setup.net_relay = relay_value;
  backend_setup.proxy = proxy;
  const std::shared_ptr<backend::Backend> backend = backend::make_backend(std::move(backend_setup));

  // 13. Relay test file, for test runs.
  if (isolated && relay_value) relay::write_relay_test_file(data_dir, *relay_value);

  // 14. Start line.
  append_log_line(data_dir, start_line(config::kVersion, *port, backend->app_dir, relay_value.has_value(),
                                       proxy.has_value(), isolated, start_hidden));

  // 15. URL scheme, normal runs only.
  if (!isolated && exe) {
    if (auto line = url_scheme_log_line(register_url_scheme(strip_verbatim_prefix(*exe))))
      append_log_line(data_dir, *line);
  }

  // 16. Shared state, built while the pending deep link is held. The update record starts with
  // the skipped version the preferences hold.
  auto update_state = std::make_shared<updates::UpdateState>(updates::configured_updater_factory(*in.context, proxy),
                                                             prefs_file_snapshot(store).skipped_version);
  state::SharedCore core = pending_deep_link().with_lock([&](std::optional<std::string>& pending) {
    std::optional<std::string> route = std::move(pending);
    pending.reset();
    return std::make_shared<state::Core>(state::CoreParts{
        .app_handle = in.app,
        .main_window = window,
        .backend = backend,
        .prefs_store = std::move(store),
        .monitor = backend::new_resource_monitor(backend->timings),
        .update_state = update_state,
        .notifier = in.notifier,
        .pending_route = initial_route(std::move(route), data_dir),
        .isolated = isolated,
        .window_shown = !start_hidden,
        .glass = created_glass,
    });
  });
  link->bind(core);

  // 17. Run at login, normal runs with the setting on only.
  if (!isolated && prefs.autostart) {
    if (exe && is_permanent_location(*exe)) {
      const auto folders = platform::xdg_user_folders(in.get_env);
      std::expected<void, std::string> enabled =
          folders ? platform::enable_autostart(*folders, autostart_entry(), strip_verbatim_prefix(*exe))
                  : std::expected<void, std::string>(std::unexpected(folders.error()));
      if (!enabled) append_log_line(data_dir, "autostart: " + enabled.error());
    } else {
      append_log_line(data_dir, "autostart: запущено не из постоянного места, путь не трогаю");
    }
  }

  // 19. Texts and language.
  load_translations(backend->app_dir);
  set_language(language_for_setting(prefs.lang, system_language()));

  // 20. Menus and tray.
  if (in.hooks.build_menus_and_tray) {
    if (auto built = in.hooks.build_menus_and_tray(core); !built) return std::unexpected(built.error());
  }

  // 21. Background threads, each with its own share of Core; the back-end start comes last.
  if (in.hooks.start_system_json_writer) in.hooks.start_system_json_writer(core);
  if (in.hooks.start_nightly_update_thread) in.hooks.start_nightly_update_thread(core);
  if (in.hooks.start_backend) {
    backend::BackendStart start{crash_flag, core, backend, data->no_database_yet, start_hidden, {}};
    spawn_thread("backend-start", [hook = in.hooks.start_backend, start] { hook(start); }).detach();
  }
  return SetupResult{core, window};
}

}  // namespace pk::app
