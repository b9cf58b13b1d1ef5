// What a new user meets first, through the real binary: one program per data folder, a data folder
// that cannot be used, and the window's close button with and without a tray host.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>

#include "desktop/tray_test_support.h"
#include "staged_shell.h"

// Last: Xlib defines macros (None, Success, Bool) that other headers use as names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace pk::e2e {
namespace {

using namespace std::chrono_literals;
using desktop::testing::FakeTrayHost;
using fixtures::journal_events;
using fixtures::read_file;
using fixtures::TempDir;

// The shell's main window on the test's display, found by the process id the toolkit sets on it.
class X11Windows {
 public:
  X11Windows() : display_(::XOpenDisplay(nullptr)) {}
  ~X11Windows() {
    if (display_ != nullptr) ::XCloseDisplay(display_);
  }
  bool open() const { return display_ != nullptr; }

  // The top-level window of the process that can be closed (it takes WM_DELETE_WINDOW) and is of a
  // main window's size (the group leader and the tray's fallback icon are small).
  std::optional<Window> main_window_of(pid_t pid) {
    const Atom delete_atom = ::XInternAtom(display_, "WM_DELETE_WINDOW", False);
    for (const Window w : top_levels_of(pid)) {
      Atom* protocols = nullptr;
      int n = 0;
      XWindowAttributes a{};
      if (!::XGetWindowAttributes(display_, w, &a) || a.width < 400 || !::XGetWMProtocols(display_, w, &protocols, &n))
        continue;
      const bool closable = std::find(protocols, protocols + n, delete_atom) != protocols + n;
      ::XFree(protocols);
      if (closable) return w;
    }
    return std::nullopt;
  }

  // The top-level window of the process with this title (_NET_WM_NAME, UTF-8).
  std::optional<Window> window_titled(pid_t pid, const std::string& title) {
    const Atom name_atom = ::XInternAtom(display_, "_NET_WM_NAME", False);
    const Atom utf8_atom = ::XInternAtom(display_, "UTF8_STRING", False);
    for (const Window w : top_levels_of(pid)) {
      Atom type;
      int format;
      unsigned long items, after;
      unsigned char* data = nullptr;
      if (::XGetWindowProperty(display_, w, name_atom, 0, 1024, False, utf8_atom, &type, &format, &items, &after,
                               &data) != Success || data == nullptr)
        continue;
      const bool same = std::string(reinterpret_cast<const char*>(data), items) == title;
      ::XFree(data);
      if (same) return w;
    }
    return std::nullopt;
  }

  bool viewable(Window w) {
    XWindowAttributes a{};
    return ::XGetWindowAttributes(display_, w, &a) && a.map_state == IsViewable;
  }

  // What the close button of a window manager sends.
  void press_close(Window w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = ::XInternAtom(display_, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(::XInternAtom(display_, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    ::XSendEvent(display_, w, False, NoEventMask, &e);
    ::XFlush(display_);
  }

 private:
  // The children of the root window that the process marked as its own (_NET_WM_PID).
  std::vector<Window> top_levels_of(pid_t pid) {
    std::vector<Window> out;
    Window root_return, parent_return, *children = nullptr;
    unsigned count = 0;
    if (!::XQueryTree(display_, DefaultRootWindow(display_), &root_return, &parent_return, &children, &count))
      return out;
    const Atom pid_atom = ::XInternAtom(display_, "_NET_WM_PID", False);
    for (unsigned i = 0; i < count; ++i) {
      Atom type;
      int format;
      unsigned long items, after;
      unsigned char* data = nullptr;
      if (::XGetWindowProperty(display_, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items,
                               &after, &data) != Success || data == nullptr)
        continue;
      if (items == 1 && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid) out.push_back(children[i]);
      ::XFree(data);
    }
    if (children != nullptr) ::XFree(children);
    return out;
  }

  Display* display_;
};

class OneProgramE2e : public ::testing::Test {
 protected:
  void SetUp() override { staged_.stage(); }

  // The window shows the back end's first page: the start sequence has shown it for the last time,
  // so a close from now on is the user's.
  static bool first_page_served(const fs::path& data) { return served(data, "/", 60s); }

  // A start the data folder refuses shows the reason in a dialog titled in the user's language
  // (Russian here) and ends only once the user has closed it.
  static bool closed_refusal_dialog(ShellRun& run) {
    X11Windows x;
    if (!x.open()) return false;
    std::optional<Window> dialog;
    if (!fixtures::wait_until([&] { return (dialog = x.window_titled(run.pid(), "Pelikord не запустился")).has_value(); },
                              60s))
      return false;
    if (run.wait_exit(0ms)) return false;  // it must wait for the user
    x.press_close(*dialog);
    return true;
  }

  StagedShell staged_;
  TempDir scratch_{"pk-e2e-scratch"};
};

TEST_F(OneProgramE2e, ASecondRunOnTheSameFolderIsRefusedAndTheFirstRunsOn) {
  DataFolder data;
  auto first = std::make_unique<ShellRun>(staged_.exe, std::vector<std::string>{}, isolated_env(data.path()));
  ASSERT_TRUE(wait_for_log(data.path(), "ready", 60s));
  ASSERT_TRUE(fixtures::wait_until([&] { return journal_events(data.path(), "start", "worker").size() == 1; }, 30s));
  const std::string relay_test = read_file(data.path() / "relay-test.txt");

  const fs::path err = scratch_.path() / "second.err";
  ShellRun second(staged_.exe, {}, isolated_env(data.path()), err);
  EXPECT_TRUE(closed_refusal_dialog(second));
  EXPECT_TRUE(exited_with(second.wait_exit(30s), 1));
  const std::string message = read_file(err);
  EXPECT_NE(message.find(data.path().string()), std::string::npos) << message;
  EXPECT_NE(message.find("pid " + std::to_string(first->pid())), std::string::npos) << message;

  // The first one's files and children are untouched: no stop file, no second worker.
  EXPECT_FALSE(first->wait_exit(0ms));
  EXPECT_EQ(read_file(data.path() / "relay-test.txt"), relay_test);
  EXPECT_FALSE(fs::exists(data.path() / "worker.stop"));
  EXPECT_EQ(journal_events(data.path(), "start", "worker").size(), 1u);
  const auto texts = log_texts(data.path());
  EXPECT_EQ(std::count_if(texts.begin(), texts.end(), [](const std::string& t) { return t.rfind("start ", 0) == 0; }),
            1);

  // A killed program leaves no lock behind.
  ::kill(first->pid(), SIGKILL);
  ASSERT_TRUE(first->wait_exit(20s));
  first.reset();
  ShellRun third(staged_.exe, {}, isolated_env(data.path()));
  EXPECT_TRUE(wait_for_log(data.path(), "ready", 60s, 2));
  EXPECT_TRUE(exited_with(third.terminate(30s), 0));
}

// The line names the folder with the system's text of the failure, and is on standard error while
// the dialog still waits; SIGTERM (a session that ends) closes the dialog and ends the run.
TEST_F(OneProgramE2e, ADataFolderThatCannotBeUsedIsNamedAtOnceAndSigtermEndsTheWait) {
  const fs::path file = scratch_.path() / "a-file";
  fixtures::write_file(file, "x");
  const struct {
    fs::path folder;
    const char* reason;
  } cases[] = {
      {file, "Not a directory"},
      {"/sys/pelikord-e2e-data", "Operation not permitted"},  // a file system that takes no new folder
  };
  X11Windows x;
  ASSERT_TRUE(x.open());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder.string());
    const fs::path err = scratch_.path() / "err";
    ShellRun run(staged_.exe, {}, isolated_env(c.folder), err);
    std::optional<Window> dialog;
    ASSERT_TRUE(fixtures::wait_until(
        [&] { return (dialog = x.window_titled(run.pid(), "Pelikord не запустился")).has_value(); }, 60s));
    const std::string line = "the data folder " + c.folder.string() + " cannot be used: " + c.reason + "\n";
    EXPECT_TRUE(fixtures::wait_until([&] { return read_file(err) == line; }, 10s)) << read_file(err);
    EXPECT_FALSE(run.wait_exit(0ms));  // the dialog waits for the user
    ::kill(run.pid(), SIGTERM);
    EXPECT_TRUE(exited_with(run.wait_exit(30s), 1));
    EXPECT_EQ(read_file(err), line);  // once
  }
}

TEST_F(OneProgramE2e, CloseEndsAnIsolatedRunWithoutTrayHostAndHidesOtherwise) {
  X11Windows x;
  ASSERT_TRUE(x.open());
  {
    SCOPED_TRACE("isolated, no tray host: the close button quits");
    DataFolder data;
    ShellRun shell(staged_.exe, {}, isolated_env(data.path()));
    ASSERT_TRUE(first_page_served(data.path()));
    std::optional<Window> w;
    ASSERT_TRUE(fixtures::wait_until([&] { return (w = x.main_window_of(shell.pid())) && x.viewable(*w); }, 30s));
    const auto pids = started_pids(data.path());
    ASSERT_FALSE(pids.empty());
    x.press_close(*w);
    EXPECT_TRUE(exited_with(shell.wait_exit(60s), 0));
    for (int pid : pids) EXPECT_FALSE(alive(pid)) << "back-end process " << pid << " outlived the shell";
  }
  {
    SCOPED_TRACE("isolated, with a tray host: the close button hides");
    FakeTrayHost host;
    ASSERT_TRUE(host.ready());
    DataFolder data;
    ShellRun shell(staged_.exe, {}, isolated_env(data.path()));
    ASSERT_TRUE(first_page_served(data.path()));
    std::optional<Window> w;
    ASSERT_TRUE(fixtures::wait_until([&] { return (w = x.main_window_of(shell.pid())) && x.viewable(*w); }, 30s));
    x.press_close(*w);
    EXPECT_TRUE(fixtures::wait_until([&] { return !x.viewable(*w); }, 30s));
    EXPECT_FALSE(shell.wait_exit(0ms));
    EXPECT_TRUE(exited_with(shell.terminate(30s), 0));
  }
}

TEST_F(OneProgramE2e, CloseHidesANormalRunAndASecondLaunchShowsIt) {
  X11Windows x;
  ASSERT_TRUE(x.open());
  OwnHome home;
  const Env env = home.normal_run_env();
  const fs::path data = staged_.exe.parent_path() / "data";
  ShellRun first(staged_.exe, {}, env);
  ASSERT_TRUE(first_page_served(data));
  std::optional<Window> w;
  ASSERT_TRUE(fixtures::wait_until([&] { return (w = x.main_window_of(first.pid())) && x.viewable(*w); }, 30s));
  x.press_close(*w);
  ASSERT_TRUE(fixtures::wait_until([&] { return !x.viewable(*w); }, 30s));
  EXPECT_FALSE(first.wait_exit(0ms));

  ShellRun second(staged_.exe, {}, env);
  EXPECT_TRUE(exited_with(second.wait_exit(30s), 0));
  EXPECT_TRUE(fixtures::wait_until([&] { return x.viewable(*w); }, 30s));
  EXPECT_TRUE(exited_with(first.terminate(30s), 0));
}

}  // namespace
}  // namespace pk::e2e
