// The main window `main` as the rest of the shell uses it: made once at start on the embedded
// start page, then asked to open in-app routes, run scripts, show itself; its close button only
// hides it, and gaining the focus may open the target of a recent notification.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/data_layout.h"
#include "backend/backend.h"
#include "shell/core.h"
#include "core/image.h"
#include "core/log.h"
#include "desktop/main_window.h"
#include "shell/navigation.h"
#include "shell/notices.h"

namespace pk::shell {

// A notice shown this long ago or less still opens its route when the window gains the focus.
inline constexpr std::chrono::seconds kNoticeFocusWindow{600};

// The operations below take the window `main` (nullptr when it does not exist) beside `Core`; the
// back end's port and the data directory are those of core.backend.

// Opens an in-app route: at once when the back end is ready (navigate_main_window), else it
// replaces the run state's pending route (sanitised) and shows the window; the back-end start
// opens it later.
void open_route(Core& core, desktop::MainWindow* window, std::string_view route);

// Runs the page's leave hook, navigates the window to the sanitised route on the back end
// (http://127.0.0.1:<port>/ as base) and shows it; without a window it only shows it. Nothing at
// all when the URL cannot be built.
void navigate_main_window(Core& core, desktop::MainWindow* window, std::string_view route);

// Marks the window shown in the run state (core may be nullptr before the shared state exists), then shows,
// un-minimises and focuses the window.
void show_main_window(Core* core, desktop::MainWindow* window);

// Runs the script in the back end's page and shows the window; while the back end is not ready
// the script is dropped and nothing happens.
void run_script_in_main(Core& core, desktop::MainWindow* window, std::string_view script);

// What follows a change of where the back end can be reached. The web view is told its origins
// (backend_page_origins) at once at every change; serve is looked for again on a thread of its
// own ("serve-watch", one at a time) until it answers on the current port or the back end is
// stopped, and then its origin is opened and the page waiting for it, if any, loaded there without
// the leave hook and without showing the window.

// The web view's origins for the back end's address: in-app those of in_app_http_origins for its
// port; closed every origin the back end had before it moved, and its own unless serve is known to
// answer there.
desktop::PageOrigins backend_page_origins(const backend::BackendAddress& address, bool answering);

// The back end moved to `port` (serve's supervisor, before serve starts there): the bridge is
// granted to the new origin alone, the old origin is closed for good and the new one until serve
// answers there; once the back end is ready, "/" opens there then. Before it is ready the start
// sequence opens the first page.
void follow_port_move(const SharedCore& core, std::uint16_t port);

// Serve ended (not at a stop): its origin is closed until it answers again.
void follow_serve_ended(const SharedCore& core);

// The start's wait found serve answering: its origin is opened (when serve still answers, else it
// is looked for again).
void follow_serve_answers(const SharedCore& core);

// The top frame's load of `url` did not reach its server (desktop::MainWindowSpec::
// on_page_unreached). A page of the back end's origin, or of one it had before it moved, is
// opened again on the current port once serve answers there: at once when it was refused on an
// origin that is open again or was left by a move, and after serve was seen not answering when its
// load failed while serve answered. Other pages are left as they are.
void follow_page_unreached(const SharedCore& core, const std::string& url, bool refused);

// The route a notice target opens when the window gains the focus at `now`: its route when it is
// not "/" and was shown at most kNoticeFocusWindow ago (a time in the future counts as now).
std::optional<std::string> notice_route_on_focus(const std::optional<NoticeTarget>& target,
                                                 std::chrono::steady_clock::time_point now);

// Whether closing the window ends the program: only in an isolated run when no tray icon is shown
// (no tray host, or the icon switched off), where nothing could bring a hidden window back.
bool close_quits(const Core& core);

// The window's event handler: a close request hides the window (the application keeps running in
// the tray), or quits as the tray's quit item does when close_quits says so; gaining the focus takes the last notice target (so it is used at most once) and opens
// its route when notice_route_on_focus says so, with the log line
// "notify: окно вперёд после уведомления → <route>". core may be nullptr before the shared state
// exists.
void on_main_window_event(desktop::MainWindow& window, desktop::WindowEvent event, const SharedCore& core);

// The start-up rule: true (stay hidden) only when an argument of the command line, the program
// path included, is exactly "--hidden", no deep link is pending and no page is left to reopen
// after a restart (open-after-restart.txt).
bool stays_hidden_at_start(const std::vector<std::string>& args, bool deep_link_pending, bool restart_page_left);

// What the main window is made from at start.
struct MainWindowOptions {
  DataLayout layout;      // the data directory's
  bool isolated = false;  // a run with the data-directory override
  // The back end's address, read at each navigation; nothing: port 0.
  std::shared_ptr<const backend::BackendAddress> address;
  std::string theme;                // the preference `theme`
  bool glass = false;               // the glass look, as decide_glass decided it
  std::vector<std::string> args;    // the command line, program path included
  bool deep_link_pending = false;   // a deep link waits to be opened
  std::optional<RgbaImage> icon;
  // The window's event handler; nothing: on_main_window_event without shared state.
  std::function<void(desktop::MainWindow&, desktop::WindowEvent)> on_event;
  // Runs before the start page is requested (desktop::MainWindowSpec::before_first_page).
  std::function<void(desktop::MainWindow&)> before_first_page;
  // The start page's retry button was pressed.
  RetryRequest on_retry;
  // A page did not reach its server (desktop::MainWindowSpec::on_page_unreached).
  std::function<void(const std::string& url, bool refused)> on_page_unreached;
  // In an isolated run, a script that measures the start page once it has loaded (see
  // start_page_probe_script); its answer is logged as "start page: <json>". Nothing: no probe.
  std::optional<std::string> start_page_probe;
  SharedLog log;
};

// The script that PELIKORD_DESKTOP_START_PAGE_JS names (the benchmark's measurement of the start
// page: the page's own timing entries), or nothing when the variable is unset or the file cannot
// be read.
std::optional<std::string> start_page_probe_script();

struct SettledWindow {
  bool start_hidden = false;
  bool glass = false;  // the glass look still on: its backdrop could be applied
};

struct CreatedMainWindow {
  std::unique_ptr<desktop::MainWindow> window;
  bool start_hidden = false;
  bool glass = false;
};

// The window's parameters: label "main", title "Pelikord", 1280 × 860 (at least 880 × 560), the
// start page, the background of the theme (transparent with glass), transparency and the glass
// class script only with glass, the navigation filter bound to the back end's port, the origins
// with the back end's closed until serve answers, and the web view's data in <data>/webview unless
// the run is isolated (then nothing is kept).
desktop::MainWindowSpec main_window_spec(const MainWindowOptions& options, bool glass);

// The steps after the window is built: with glass, the backdrop in the theme's variant (on failure
// the glass class is taken off the page and the glass look is off for good); apply_theme; then the
// start-up rule, showing the window unless it stays hidden.
SettledWindow settle_main_window(desktop::MainWindow& window, const MainWindowOptions& options);

// Builds the main window hidden on the start page, applies glass and theme and shows it unless the
// start-up rule keeps it hidden. The error is the toolkit's. Main thread only.
std::expected<CreatedMainWindow, std::string> create_main_window(MainWindowOptions options);

}  // namespace pk::shell
