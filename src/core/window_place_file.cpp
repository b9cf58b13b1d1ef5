/*
 * Finds, writes and reads the JSON file with the window's place; the writer and the reader use the
 * same seven member names, so a saved state can be read back.
 */
#include "core/window_place_file.h"

#include <nlohmann/json.hpp>
#include <system_error>

#include "core/data_layout.h"
#include "core/strict_json.h"
#include "platform/files.h"

namespace pk {

std::filesystem::path window_state_path(const std::optional<std::filesystem::path>& override_dir,
                                        const std::filesystem::path& config_home, const std::string& identifier) {
  if (override_dir) return DataLayout(*override_dir).window_state();
  return config_home / identifier / kWindowStateFile;
}

std::string window_state_to_json(const WindowState& s) {
  // ordered_json writes the members in the order they are added here.
  nlohmann::ordered_json j;
  j["width"] = s.width;
  j["height"] = s.height;
  j["x"] = s.x;
  j["y"] = s.y;
  j["maximized"] = s.maximized;
  j["decorated"] = s.decorated;
  j["fullscreen"] = s.fullscreen;
  return j.dump(2) + "\n";
}

std::optional<WindowState> read_window_state(const std::filesystem::path& file) {
  const auto bytes = platform::read_data_file(file, 64 * 1024);
  if (!bytes) return std::nullopt;
  WindowState s;
  json::Schema schema;
  schema.member("width", s.width)
      .member("height", s.height)
      .member("x", s.x)
      .member("y", s.y)
      .member("maximized", s.maximized)
      .member("decorated", s.decorated)
      .member("fullscreen", s.fullscreen);
  // A default WindowState is 0 by 0, so a size never filled in is refused along with zero and
  // negative ones.
  if (!json::read_object(*bytes, schema) || s.width <= 0 || s.height <= 0) return std::nullopt;
  return s;
}

std::expected<void, std::string> save_window_state(const std::filesystem::path& file, const WindowState& state) {
  std::error_code ec;
  // The ec overload does not throw on a file-system error; the caller learns only the result of
  // the save itself.
  std::filesystem::create_directories(file.parent_path(), ec);
  return platform::save_file_atomically(file, window_state_to_json(state));
}

}  // namespace pk
