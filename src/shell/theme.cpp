/*
 * Turns a theme name into calls on the main window, and the latest status count into a badge. For
 * the window, apply_theme runs the other two theme functions in turn: name to theme, theme to
 * look, look to background. Nothing is stored here, so a changed preference shows only after
 * another call.
 */
#include "shell/theme.h"

#include "backend/status.h"
#include "core/prefs.h"
#include "shell/glass.h"
#include "shell/tray_status.h"

namespace pk::shell {

WindowTheme theme_from_name(std::string_view name) {
  if (name == "light") return WindowTheme::light;
  if (name == "dark") return WindowTheme::dark;
  return WindowTheme::system;
}

Rgba theme_background(std::optional<WindowTheme> look, bool glass) {
  if (glass) return kGlassBackground;
  // An empty look compares unequal to light, so it falls to the dark colour.
  return look == WindowTheme::light ? kLightBackground : kDarkBackground;
}

void apply_theme(desktop::MainWindow* window, std::string_view name, bool glass) {
  if (window == nullptr) return;
  const WindowTheme theme = theme_from_name(name);
  window->set_theme(theme);
  std::optional<WindowTheme> look = theme;
  if (theme == WindowTheme::system) look = window->current_theme();
  const Rgba background = theme_background(look, glass);
  if (window->set_background(background)) window->set_view_background(background);
  if (glass) window->apply_backdrop(look != WindowTheme::light);
}

void refresh_badge(const Core& core, desktop::LauncherBadge& badge) {
  const auto status = core.tray_status->last_status.get();
  const std::int64_t count = status ? status->awaiting_me : 0;
  const bool shown = prefs_snapshot(core.prefs_store).dock_badge;
  if (!core.main_window) return;
  badge.set_count(shown && count > 0 ? std::optional(count) : std::nullopt);
}

}  // namespace pk::shell
