// The window's saved place: size, position, maximised, decorations and full screen (never whether
// it was visible: the start-up rule alone decides that). Kept in a small JSON file of our own.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace pk {

struct WindowState {
  std::int64_t width = 0, height = 0;  // inner size in logical pixels
  std::int64_t x = 0, y = 0;           // position of the window on the screen
  bool maximized = false;
  bool decorated = true;
  bool fullscreen = false;
};

// The file: window-state.json in the data-directory override in an isolated run, else in the
// application's folder of the per-user configuration folder (<config_home>/<identifier>).
std::filesystem::path window_state_path(const std::optional<std::filesystem::path>& override_dir,
                                        const std::filesystem::path& config_home, const std::string& identifier);

std::string window_state_to_json(const WindowState& state);
// Nothing for a missing, unreadable or invalid file, or for a size that is not positive.
std::optional<WindowState> read_window_state(const std::filesystem::path& file);
std::expected<void, std::string> save_window_state(const std::filesystem::path& file, const WindowState& state);

}  // namespace pk
