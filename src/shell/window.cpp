#include "shell/window.h"

#include <algorithm>

#include "backend/backend.h"
#include "config/assets.h"
#include "core/data_layout.h"
#include "core/deep_link.h"
#include "core/log.h"
#include "desktop/top_frame_requests.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "shell/glass.h"
#include "shell/navigation.h"
#include "backend/start_page.h"
#include "shell/quit.h"
#include "shell/tray.h"
#include "shell/theme.h"

namespace pk::shell {

using desktop::MainWindow;
using desktop::WindowEvent;
using desktop::WindowTheme;

namespace {

std::uint16_t backend_port(const Core& core) { return core.backend ? core.backend->port.load() : 0; }

}  // namespace

void show_main_window(Core* core, MainWindow* window) {
  if (core != nullptr) core->run.mark_window_shown();
  if (window != nullptr) window->present();
}

void navigate_main_window(Core& core, MainWindow* window, std::string_view route) {
  const std::optional<std::string> target = backend_route_url(backend_port(core), route);
  if (!target) return;
  if (window != nullptr) {
    window->run_script(std::string(backend::kLeavingScript));
    window->navigate(*target);
  }
  show_main_window(&core, window);
}

void open_route(Core& core, MainWindow* window, std::string_view route) {
  if (core.run.offer_route(sanitize_route(route))) {
    navigate_main_window(core, window, route);
    return;
  }
  show_main_window(&core, window);
}

void run_script_in_main(Core& core, MainWindow* window, std::string_view script) {
  if (!core.run.backend_ready()) return;
  if (window != nullptr) window->run_script(std::string(script));
  show_main_window(&core, window);
}

std::optional<std::string> notice_route_on_focus(const std::optional<NoticeTarget>& target,
                                                 std::chrono::steady_clock::time_point now) {
  if (!target || target->route == "/") return std::nullopt;
  const auto age = std::max(now - target->shown_at, std::chrono::steady_clock::duration::zero());
  if (age > kNoticeFocusWindow) return std::nullopt;
  return target->route;
}

bool close_quits(const Core& core) {
  if (!core.isolated.load()) return false;
  const auto tray = tray_handles(core);
  return !(tray && tray->tray_icon && tray->tray_icon->shown());
}

void on_main_window_event(MainWindow& window, WindowEvent event, const SharedCore& core) {
  switch (event) {
    case WindowEvent::close_requested:
      if (core && close_quits(*core)) {
        request_quit(core);
        return;
      }
      window.hide();
      return;
    case WindowEvent::focus_gained: {
      if (core == nullptr) return;
      const auto route = notice_route_on_focus(core->last_notice_target.take(), std::chrono::steady_clock::now());
      if (!route) return;
      if (core->log) core->log->write("notify: окно вперёд после уведомления → " + *route);
      open_route(*core, &window, *route);
      return;
    }
    case WindowEvent::focus_lost:
      return;
  }
}

bool stays_hidden_at_start(const std::vector<std::string>& args, bool deep_link_pending, bool restart_page_left) {
  const bool hidden_flag = std::find(args.begin(), args.end(), "--hidden") != args.end();
  return hidden_flag && !deep_link_pending && !restart_page_left;
}

desktop::MainWindowSpec main_window_spec(const MainWindowOptions& options, bool glass) {
  desktop::MainWindowSpec spec;
  spec.label = "main";
  spec.title = "Pelikord";
  spec.width = 1280;
  spec.height = 860;
  spec.min_width = 880;
  spec.min_height = 560;
  // "Follow the system" starts dark; apply_theme corrects it once the window can be asked.
  spec.background = theme_background(theme_from_name(options.theme), glass);
  spec.transparent = glass;
  if (glass) spec.init_script = std::string(kGlassClassScript);
  if (!options.isolated) spec.data_folder = options.layout.webview_folder();
  spec.first_url = std::string(config::kStartPageUrl);
  spec.icon = options.icon;
  BackendPortSource port = options.current_backend_port;
  if (!port) port = [fixed = options.backend_port] { return fixed; };
  spec.in_app_origins = in_app_http_origins(port());
  spec.navigation_filter = main_window_navigation_filter(std::move(port), options.on_retry);
  if (const auto program = platform::executable_path())
    spec.web_process_folder = program->parent_path() / desktop::kWebProcessFolder;
  spec.before_first_page = options.before_first_page;
  if (options.isolated && options.start_page_probe && options.log) {
    spec.first_page_probe = options.start_page_probe;
    spec.on_first_page_probe = [log = options.log](const std::string& answer) { log->write("start page: " + answer); };
  }
  spec.on_event = options.on_event ? options.on_event : [](MainWindow& window, WindowEvent event) {
    on_main_window_event(window, event, nullptr);
  };
  return spec;
}

std::optional<std::string> start_page_probe_script() {
  const auto file = platform::get_env("PELIKORD_DESKTOP_START_PAGE_JS");
  if (!file) return std::nullopt;
  auto script = platform::read_data_file(*file, 64 * 1024);
  if (!script) return std::nullopt;
  return std::move(*script);
}

SettledWindow settle_main_window(MainWindow& window, const MainWindowOptions& options) {
  bool glass = options.glass;
  if (glass) {
    WindowTheme look = theme_from_name(options.theme);
    if (look == WindowTheme::system) look = window.current_theme().value_or(WindowTheme::system);
    if (window.apply_backdrop(look != WindowTheme::light)) {
      window.run_script(std::string(kNoGlassClassScript));
      glass = false;
    }
  }
  apply_theme(&window, options.theme, glass);
  std::error_code ignored;
  const bool restart_page_left = std::filesystem::exists(options.layout.open_after_restart(), ignored);
  const bool hidden = stays_hidden_at_start(options.args, options.deep_link_pending, restart_page_left);
  if (!hidden) window.show();
  return {hidden, glass};
}

std::expected<CreatedMainWindow, std::string> create_main_window(MainWindowOptions options) {
  auto window = desktop::build_main_window(main_window_spec(options, options.glass));
  if (!window) return std::unexpected(window.error());
  CreatedMainWindow created;
  const SettledWindow settled = settle_main_window(**window, options);
  created.start_hidden = settled.start_hidden;
  created.glass = settled.glass;
  created.window = std::move(*window);
  return created;
}

}  // namespace pk::shell
