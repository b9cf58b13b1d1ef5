#include "shell/window.h"

#include <algorithm>

#include "config/assets.h"
#include "core/log.h"
#include "core/url.h"
#include "shell/glass.h"
#include "shell/navigation.h"
#include "shell/page_hooks.h"
#include "shell/theme.h"

namespace pk::shell {

using desktop::MainWindow;
using desktop::WindowEvent;
using desktop::WindowTheme;

void show_main_window(const MainWindowState& state) {
  if (state.window_shown != nullptr) state.window_shown->store(true);
  if (state.window != nullptr) state.window->present();
}

void navigate_main_window(const MainWindowState& state, std::string_view route) {
  const std::optional<Url> base = parse_url("http://127.0.0.1:" + std::to_string(state.backend_port) + "/");
  if (!base || !state.sanitize_route) return;
  const std::optional<Url> target = parse_url(state.sanitize_route(route), &*base);
  if (!target) return;
  if (state.window != nullptr) {
    state.window->run_script(std::string(kLeavingScript));
    state.window->navigate(target->href());
  }
  show_main_window(state);
}

void open_route(const MainWindowState& state, std::string_view route) {
  if (state.backend_ready != nullptr && state.backend_ready->load()) {
    navigate_main_window(state, route);
    return;
  }
  if (state.pending_route != nullptr && state.pending_route_lock != nullptr && state.sanitize_route) {
    std::string safe = state.sanitize_route(route);
    std::lock_guard lock(*state.pending_route_lock);
    *state.pending_route = std::move(safe);
  }
  show_main_window(state);
}

void run_script_in_main(const MainWindowState& state, std::string_view script) {
  if (state.backend_ready == nullptr || !state.backend_ready->load()) return;
  if (state.window != nullptr) state.window->run_script(std::string(script));
  show_main_window(state);
}

std::optional<std::string> notice_route_on_focus(const std::optional<NoticeTarget>& target,
                                                 std::chrono::steady_clock::time_point now) {
  if (!target || target->route == "/") return std::nullopt;
  const auto age = std::max(now - target->shown, std::chrono::steady_clock::duration::zero());
  if (age > kNoticeFocusWindow) return std::nullopt;
  return target->route;
}

void on_main_window_event(MainWindow& window, WindowEvent event, const MainWindowState* state) {
  switch (event) {
    case WindowEvent::close_requested:
      window.hide();
      return;
    case WindowEvent::focus_gained: {
      if (state == nullptr || state->last_notice_target == nullptr || state->notice_target_lock == nullptr) return;
      std::optional<NoticeTarget> target;
      {
        std::lock_guard lock(*state->notice_target_lock);
        target = std::exchange(*state->last_notice_target, std::nullopt);
      }
      const auto route = notice_route_on_focus(target, std::chrono::steady_clock::now());
      if (!route) return;
      if (!state->data_dir.empty()) append_log_line(state->data_dir, "notify: окно вперёд после уведомления → " + *route);
      open_route(*state, *route);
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
  if (!options.isolated) spec.data_folder = options.data_dir / "webview";
  spec.first_url = std::string(config::kStartPageUrl);
  spec.icon = options.icon;
  spec.navigation_filter = main_window_navigation_filter(options.backend_port);
  spec.on_event = options.on_event ? options.on_event : [](MainWindow& window, WindowEvent event) {
    on_main_window_event(window, event, nullptr);
  };
  return spec;
}

bool settle_main_window(MainWindow& window, const MainWindowOptions& options) {
  if (glass_enabled.load()) {
    WindowTheme look = theme_from_name(options.theme);
    if (look == WindowTheme::system) look = window.current_theme().value_or(WindowTheme::system);
    if (window.apply_backdrop(look != WindowTheme::light)) {
      window.run_script(std::string(kNoGlassClassScript));
      glass_enabled.exchange(false);
    }
  }
  apply_theme(&window, options.theme);
  std::error_code ignored;
  const bool restart_page_left = std::filesystem::exists(options.data_dir / "open-after-restart.txt", ignored);
  const bool hidden = stays_hidden_at_start(options.args, options.deep_link_pending, restart_page_left);
  if (!hidden) window.show();
  return hidden;
}

std::expected<CreatedMainWindow, std::string> create_main_window(MainWindowOptions options) {
  auto window = desktop::build_main_window(main_window_spec(options, glass_enabled.load()));
  if (!window) return std::unexpected(window.error());
  CreatedMainWindow created;
  created.start_hidden = settle_main_window(**window, options);
  created.window = std::move(*window);
  return created;
}

}  // namespace pk::shell
