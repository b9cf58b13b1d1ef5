// The main window's theme: the preference `theme` ("", "auto", "light" or "dark") applied to the
// window's frame, its background and the page's prefers-color-scheme; and the window's count
// badge (the launcher entry's), which follows the back end's count of items awaiting the user.
#pragma once

#include <optional>
#include <string_view>

#include "shell/core.h"
#include "desktop/launcher_badge.h"
#include "desktop/main_window.h"

namespace pk::shell {

using desktop::Rgba;
using desktop::WindowTheme;

inline constexpr Rgba kLightBackground{0xF5, 0xF6, 0xF8, 0xFF};
inline constexpr Rgba kDarkBackground{0x0D, 0x0E, 0x11, 0xFF};
inline constexpr Rgba kGlassBackground{0x00, 0x00, 0x00, 0x00};

// "light" → light, "dark" → dark, any other text (also "", "auto", "Dark") → follow the system.
WindowTheme theme_from_name(std::string_view name);

// The background for a look: transparent with the glass look, else light for a light look and
// dark for a dark, system or undecided one.
Rgba theme_background(std::optional<WindowTheme> look, bool glass);

// Applies the preference to the window (nothing when there is none): sets its theme; works out the
// look (for "follow the system" the window's current theme, undecided when it cannot tell); sets
// the window's background and, only when that worked, the web view's; with the glass look applies
// the backdrop again, dark unless the look is light. Errors are dropped.
void apply_theme(desktop::MainWindow* window, std::string_view name, bool glass = false);

// Shows awaitingMe of the status loop's last status (TrayStatusState; 0 before the first status)
// on the badge when `dockBadge` is on and the count is above 0, else clears it; nothing without a
// main window. No lock is held while the badge is set.
void refresh_badge(const Core& core, desktop::LauncherBadge& badge);

}  // namespace pk::shell
