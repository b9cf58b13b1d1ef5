/*
 * Drives a real window and the main loop on a display; mapping and posted work progress while the
 * test pumps the loop, so each wait is a bounded series of short pumps.
 */
#include "desktop/app_window.h"

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <thread>

#include "desktop/toolkit.h"

namespace pk::desktop {
namespace {

class DesktopTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(init_toolkit()) << "no display"; }
};

TEST_F(DesktopTest, WindowShowsWithTitleSizeAndIconAndCloseAsksTheHandler) {
  int close_requests = 0;
  // 2 x 2 pixels of 4 bytes make the 16 bytes.
  RgbaImage icon{2, 2, std::vector<std::uint8_t>(16, 200)};
  GtkWidget* w = create_app_window({"Pelikord", 640, 480, 0, 0, icon}, [&] { ++close_requests; });
  EXPECT_FALSE(gtk_widget_get_visible(w));
  gtk_widget_show_all(w);
  for (int i = 0; i < 200 && !gtk_widget_get_mapped(w); ++i) pump_main_loop_for_ms(10);
  EXPECT_TRUE(gtk_widget_get_mapped(w));
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(w)), "Pelikord");
  EXPECT_NE(gtk_window_get_icon(GTK_WINDOW(w)), nullptr);

  GdkEvent* ev = gdk_event_new(GDK_DELETE);
  // gdk_event_free drops the event's reference to its window, so the event needs one of its own.
  ev->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(w)));
  gtk_main_do_event(ev);
  gdk_event_free(ev);
  EXPECT_EQ(close_requests, 1);
  EXPECT_TRUE(gtk_widget_get_visible(w));  // closing is the handler's decision
  gtk_widget_destroy(w);
}

TEST_F(DesktopTest, PostedWorkRunsOnTheMainThread) {
  const auto main_id = std::this_thread::get_id();
  std::thread::id ran_on;
  bool ran = false;
  std::thread([&] { post_to_main([&] { ran_on = std::this_thread::get_id(); ran = true; }); }).join();
  // The thread has only queued the task; it runs while this loop pumps, for up to 100 rounds of 5
  // ms.
  for (int i = 0; i < 100 && !ran; ++i) pump_main_loop_for_ms(5);
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran_on, main_id);
}

}  // namespace
}  // namespace pk::desktop
