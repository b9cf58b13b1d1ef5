#include "desktop/window_state.h"

#include <gtest/gtest.h>

#include "desktop/gui_test_support.h"
#include "desktop/main_window_gtk.h"
#include "desktop/toolkit.h"
#include "desktop/window_state_test_support.h"
#include "platform/testing/temp_dir.h"

namespace pk::desktop {
namespace {

using testing::wait_until;

class WindowStateGui : public testing::WindowStateWindows {
 protected:
  // Moves the shown window the way the desktop does when the user drags it: the toolkit window
  // is not told, it only sees where the window now is.
  static bool moved_by_desktop(MainWindow& w, int x, int y) {
    gdk_window_move(gtk_widget_get_window(GTK_WIDGET(gtk_window_of(w))), x, y);
    return wait_until([&] { return position(w) == std::pair{x, y}; });
  }

  pk::testing::TempDir tmp{"pk-window-state-gui"};
};

TEST_F(WindowStateGui, APlaceTheDesktopGaveIsKeptWhenTheWindowIsHiddenBeforeItIsSaved) {
  auto window = build_state_window();
  ASSERT_NE(window, nullptr);
  window->show();
  ASSERT_TRUE(wait_until([&] { return mapped(*window); }));
  ASSERT_TRUE(moved_by_desktop(*window, 321, 234));

  // Every quit hides the window first; the state saved afterwards is the place it had.
  window->hide();
  ASSERT_TRUE(wait_until([&] { return !mapped(*window); }));
  window->hide();  // hiding a hidden window changes nothing
  auto state = capture_window_state(*window);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->x, 321);
  EXPECT_EQ(state->y, 234);
  EXPECT_GT(state->width, 0);
  EXPECT_GT(state->height, 0);

  // Shown again and moved again: the newer place is the one kept at the next hide.
  window->present();
  ASSERT_TRUE(wait_until([&] { return mapped(*window); }));
  ASSERT_TRUE(moved_by_desktop(*window, 140, 90));
  window->hide();
  ASSERT_TRUE(wait_until([&] { return !mapped(*window); }));
  const auto file = tmp.path() / "window-state.json";
  store_window_state(*window, file);
  state = read_window_state(file);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->x, 140);
  EXPECT_EQ(state->y, 90);

  // The next run's window opens there.
  auto next = build_state_window();
  ASSERT_NE(next, nullptr);
  restore_window_state(*next, file);
  next->show();
  ASSERT_TRUE(wait_until([&] { return mapped(*next); }));
  EXPECT_TRUE(wait_until([&] { return position(*next) == std::pair{140, 90}; }))
      << position(*next).first << "," << position(*next).second;
}

}  // namespace
}  // namespace pk::desktop
