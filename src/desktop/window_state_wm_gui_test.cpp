// The window's state under a real window manager, which grants maximising and full screen and
// takes them back: a file of its own, so that its display has had a window manager from the start.
#include "desktop/window_state.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>

#include <functional>
#include <tuple>

#include "desktop/gui_test_support.h"
#include "desktop/main_window_gtk.h"
#include "desktop/toolkit.h"
#include "desktop/window_state_test_support.h"
#include "platform/testing/spawn.h"
#include "platform/testing/temp_dir.h"

namespace pk::desktop {
namespace {

using testing::wait_until;

// A window manager on the test's display for as long as it lives (scripts/setup installs openbox):
// maximising and full screen are the window manager's to grant and to take back.
class WindowManager {
 public:
  explicit WindowManager(const std::filesystem::path& log) {
    pid_ = pk::testing::spawn_program({.argv = {"openbox", "--sm-disable"}, .search_path = true, .err = {.file = log}});
  }
  ~WindowManager() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  // The window manager holds the screen's WM_S selection.
  bool running() const {
    if (pid_ <= 0) return false;
    Display* x = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    const std::string name = "WM_S" + std::to_string(DefaultScreen(x));
    const Atom selection = XInternAtom(x, name.c_str(), False);
    return wait_until([&] { return XGetSelectionOwner(x, selection) != None; }, std::chrono::seconds(30));
  }

 private:
  pid_t pid_ = -1;
};

// The window manager has taken the window: it has put it into a frame of its own.
bool managed(GtkWindow* w) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
  if (gdk == nullptr) return false;
  Display* x = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (XQueryTree(x, GDK_WINDOW_XID(gdk), &root, &parent, &children, &count) == 0) return false;
  if (children != nullptr) XFree(children);
  return parent != root;
}

class WindowStateUnderAWindowManager : public testing::WindowStateWindows {
 protected:
  pk::testing::TempDir tmp{"pk-window-state-wm-gui"};
};

// A window quit maximised or full screen keeps its normal size and place beside the flag: the next
// run's window opens in that state and, leaving it, comes back to the size and place it had before.
TEST_F(WindowStateUnderAWindowManager, LeavingAMaximisedOrFullScreenStateAfterARestartRestoresTheNormalPlace) {
  WindowManager wm(tmp.path() / "openbox.log");
  ASSERT_TRUE(wm.running()) << "openbox did not start (scripts/setup installs it)";
  struct Case {
    const char* state;
    std::function<void(GtkWindow*)> enter, leave;
    std::function<bool(GtkWindow*)> in_state;
  };
  const auto full_screen = [](GtkWindow* w) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
    return gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  };
  const Case cases[] = {
      {"maximised", gtk_window_maximize, gtk_window_unmaximize, [](GtkWindow* w) { return gtk_window_is_maximized(w) != FALSE; }},
      {"full screen", gtk_window_fullscreen, gtk_window_unfullscreen, full_screen},
  };
  const auto size = [](GtkWindow* w) {
    int width = 0, height = 0;
    gtk_window_get_size(w, &width, &height);
    return std::pair{width, height};
  };
  for (const Case& c : cases) {
    const auto file = tmp.path() / (std::string(c.state) + ".json");
    auto first = build_state_window();
    ASSERT_NE(first, nullptr);
    GtkWindow* w = gtk_window_of(*first);
    restore_window_state(*first, file);  // no file yet: the window keeps its own place
    first->show();
    ASSERT_TRUE(wait_until([&] { return mapped(*first) && managed(w); })) << c.state;
    gtk_window_resize(w, 640, 480);
    gtk_window_move(w, 210, 160);
    ASSERT_TRUE(wait_until([&] { return size(w) == std::pair{640, 480} && position(*first) == std::pair{210, 160}; }))
        << c.state << ": " << size(w).first << "x" << size(w).second << " at " << position(*first).first << ","
        << position(*first).second;
    wait_until([] { return false; }, std::chrono::milliseconds(600));  // the place has settled as the normal one
    c.enter(w);
    ASSERT_TRUE(wait_until([&] { return c.in_state(w) && size(w).first > 640; }))
        << c.state << ": " << size(w).first << "x" << size(w).second << " state "
        << gdk_window_get_state(gtk_widget_get_window(GTK_WIDGET(w)));

    // The quit: hidden, then saved.
    first->hide();
    ASSERT_TRUE(wait_until([&] { return !mapped(*first); })) << c.state;
    store_window_state(*first, file);
    const auto saved = read_window_state(file);
    ASSERT_TRUE(saved.has_value()) << c.state;
    EXPECT_EQ(saved->maximized || saved->fullscreen, true) << c.state;
    EXPECT_EQ(std::tuple(saved->width, saved->height, saved->x, saved->y), std::tuple(640, 480, 210, 160)) << c.state;

    // The restart: the window opens in that state and leaves it for the earlier size and place.
    auto next = build_state_window();
    ASSERT_NE(next, nullptr);
    GtkWindow* n = gtk_window_of(*next);
    restore_window_state(*next, file);
    next->show();
    ASSERT_TRUE(wait_until([&] { return mapped(*next) && c.in_state(n) && size(n).first > 640; })) << c.state;
    c.leave(n);
    EXPECT_TRUE(wait_until([&] { return !c.in_state(n) && size(n) == std::pair{640, 480} && position(*next) == std::pair{210, 160}; }))
        << c.state << ": " << size(n).first << "x" << size(n).second << " at " << position(*next).first << ","
        << position(*next).second;

    // Quit again without leaving the state: the normal place it came with is kept.
    c.enter(n);
    ASSERT_TRUE(wait_until([&] { return c.in_state(n) && size(n).first > 640; })) << c.state;
    next->hide();
    ASSERT_TRUE(wait_until([&] { return !mapped(*next); })) << c.state;
    store_window_state(*next, file);
    const auto again = read_window_state(file);
    ASSERT_TRUE(again.has_value()) << c.state;
    EXPECT_EQ(std::tuple(again->width, again->height, again->x, again->y), std::tuple(640, 480, 210, 160)) << c.state;
  }
}

}  // namespace
}  // namespace pk::desktop
