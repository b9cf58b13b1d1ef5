// The main window of the window-state GUI tests: the program's window at a size of its own, on
// a blank page. Test code only.
#pragma once

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <memory>
#include <utility>

#include "desktop/main_window_gtk.h"
#include "desktop/toolkit.h"

namespace pk::desktop::testing {

class WindowStateWindows : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(init_toolkit()) << "no display"; }

  std::unique_ptr<MainWindow> build_state_window() {
    MainWindowSpec spec;
    spec.title = "Pelikord";
    spec.width = 700;
    spec.height = 500;
    spec.first_url = "about:blank";
    auto w = build_main_window(std::move(spec));
    EXPECT_TRUE(w.has_value()) << (w ? "" : w.error());
    return w ? std::move(*w) : nullptr;
  }

  static bool mapped(MainWindow& w) { return gtk_widget_get_mapped(GTK_WIDGET(gtk_window_of(w))) != FALSE; }

  static std::pair<int, int> position(MainWindow& w) {
    int x = 0, y = 0;
    gtk_window_get_position(gtk_window_of(w), &x, &y);
    return {x, y};
  }
};

}  // namespace pk::desktop::testing
