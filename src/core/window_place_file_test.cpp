/*
 * Checks where the state file lives, that a saved state reads back unchanged, and which contents
 * are refused.
 */
#include "core/window_place_file.h"

#include <gtest/gtest.h>

#include "platform/testing/temp_dir.h"

namespace pk {
namespace {

using testing::TempDir;
using testing::write_text;

TEST(WindowState, PathSaveAndReadBack) {
  EXPECT_EQ(window_state_path(std::filesystem::path("/d"), "/home/u/.config", "app.x"), "/d/window-state.json");
  EXPECT_EQ(window_state_path(std::nullopt, "/home/u/.config", "app.x"), "/home/u/.config/app.x/window-state.json");
  TempDir dir;
  // Nothing here creates cfg; save_window_state has to make the folder.
  const auto file = dir.path() / "cfg" / "window-state.json";
  // A negative x is valid; only the size must be positive.
  const WindowState s{1100, 700, -20, 40, true, false, false};
  ASSERT_TRUE(save_window_state(file, s).has_value());
  const auto back = read_window_state(file);
  ASSERT_TRUE(back);
  EXPECT_EQ(std::tuple(back->width, back->height, back->x, back->y, back->maximized, back->decorated, back->fullscreen),
            std::tuple(1100, 700, -20, 40, true, false, false));
}

TEST(WindowState, InvalidFilesAreIgnored) {
  TempDir dir;
  const auto file = dir.path() / "window-state.json";
  EXPECT_FALSE(read_window_state(file));
  // In turn: no JSON, not an object, zero width, text for a number, a repeated member, no height.
  for (const char* bad : {"", "[]", R"({"width":0,"height":5})", R"({"width":"9","height":5})",
                          R"({"width":9,"width":9,"height":5})", R"({"width":9})"}) {
    write_text(file, bad);
    EXPECT_FALSE(read_window_state(file)) << bad;
  }
  // Unknown members such as visible do not invalidate the file.
  write_text(file, R"({"width":9,"height":5,"visible":false})");
  EXPECT_TRUE(read_window_state(file));
}

}  // namespace
}  // namespace pk
