/*
 * Ties the main window to the local back end and turns window events into routes, a hide or a
 * quit. What is known about serve lives in `backend_reach` and changes under its lock: the follow
 * functions record moves, losses and unreached pages, and one watch thread probes until serve
 * answers, then opens its origin and loads the waiting page. Routes and scripts first ask the run
 * state whether the back end is ready. At start the window is built from a spec, then glass, theme
 * and visibility are settled in that order.
 */
#include "shell/window.h"

#include <algorithm>

#include "backend/backend.h"
#include "backend/supervise.h"
#include "config/assets.h"
#include "config/permissions.h"
#include "core/data_layout.h"
#include "core/deep_link.h"
#include "core/log.h"
#include "core/thread.h"
#include "core/url.h"
#include "desktop/top_frame_requests.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "shell/glass.h"
#include "shell/navigation.h"
#include "backend/start_page.h"
#include "shell/quit.h"
#include "shell/tray.h"
#include "shell/theme.h"

namespace pk::shell {

using desktop::MainWindow;
using desktop::WindowEvent;
using desktop::WindowTheme;

namespace {

// Gives 0 without a back end, so callers can build their URL without a null check of their own.
std::uint16_t backend_port(const Core& core) { return core.backend ? core.backend->address->port() : 0; }

// Tells the window the origins of the address and the state; called under the state's lock, so
// the window hears the changes in the order they were made (a call from another thread is only
// queued).
void tell_origins(const Core& core, const BackendReach& reach) {
  if (core.main_window) core.main_window->set_page_origins(backend_page_origins(*core.backend->address, reach.answering));
}

// One look for serve on the current port. When it answers and nothing was lost since the look
// began, its origin is opened and the page waiting for it (once the back end is ready) is loaded.
// True when serve answered.
bool look_for_serve(Core& core) {
  backend::Backend& b = *core.backend;
  // The loss count is read before the port and the probe. A move or an end of serve during the
  // probe raises it, which marks the answer as stale.
  const std::uint64_t seen = core.backend_reach.with([](BackendReach& r) { return r.losses; });
  const std::uint16_t port = b.address->port();
  // The probe runs outside the lock, since it may take a while and the follow functions need the
  // same state meanwhile.
  if (!backend::serve_answers_on(port, b.timings)) {
    // Serve has now been seen away, which is what a page that failed while serve answered was
    // waiting for: the next answer may open it.
    core.backend_reach.with([](BackendReach& r) { r.reopen_after_absence = false; });
    return false;
  }
  const bool ready = core.run.backend_ready();
  std::optional<std::string> route;
  const bool opened = core.backend_reach.with([&](BackendReach& r) {
    // The answer may come from a port that was since left, so nothing is opened and the watch goes
    // on looking.
    if (r.losses != seen) return false;
    r.answering = true;
    // A page still marked as waiting for an absence failed although serve was there, so it is
    // dropped below instead of being loaded again and again.
    if (!r.reopen_after_absence && ready) route = std::move(r.reopen);
    r.reopen.reset();
    r.reopen_after_absence = false;
    tell_origins(core, r);
    return true;
  });
  if (!opened) return false;
  // Navigation happens after the lock is released; the route was moved out of the state, so no
  // later look loads it a second time.
  if (route && core.main_window)
    if (const auto target = backend_route_url(port, *route)) core.main_window->navigate(*target);
  return true;
}

// Starts the watch for serve unless one runs.
void watch_for_serve(const SharedCore& core) {
  if (!core->backend) return;
  // The exchange sets the flag and reads its old value in one step under the lock, so two callers
  // at once cannot both start a thread.
  const bool start = core->backend_reach.with([](BackendReach& r) { return !std::exchange(r.watching, true); });
  if (!start) return;
  // The thread is detached, and its copy of the shared pointer keeps the core alive for as long as
  // it looks.
  spawn_thread("serve-watch", [core] {
    backend::Backend& b = *core->backend;
    while (!b.shutting_down.load() && !look_for_serve(*core))
      b.wake.wait_for(b.timings.port_retry, [&] { return b.shutting_down.load(); });
    // A loss or a page to open again between the last look and here found this watch still
    // running and started none: the next one starts here.
    const bool again = core->backend_reach.with([](BackendReach& r) {
      // Clearing the flag and checking for remaining work share one lock. A change made before
      // this is seen here; one made after it finds the flag down and starts its own watch.
      r.watching = false;
      return !r.answering || r.reopen.has_value();
    });
    if (again && !b.shutting_down.load()) watch_for_serve(core);
  }).detach();
}

// Closes the back end's origin until serve answers again (after a move, the address holds the old
// one among its former ports, closed for good).
void lose_answer(const SharedCore& core, bool moved) {
  core->backend_reach.with([&](BackendReach& r) {
    // A moved back end leaves the window on a dead origin, so "/" replaces whatever page was
    // waiting and opens at the first answer on the new port.
    if (moved && core->run.backend_ready()) {
      r.reopen = "/";
      r.reopen_after_absence = false;
    }
    r.answering = false;
    // Makes a look already in progress discard its result, so it cannot reopen the origin closed
    // here.
    ++r.losses;
    tell_origins(*core, r);
  });
  // Started after the state is updated, so the first look already counts this loss and sees the
  // page to reopen.
  watch_for_serve(core);
}

}  // namespace

desktop::PageOrigins backend_page_origins(const backend::BackendAddress& address, bool answering) {
  const std::uint16_t port = address.port();
  // Former ports come first in the closed list, the current one last. After a move from 4123 to
  // 4200 the list holds 4123 and 4200, and just 4123 once serve answers.
  desktop::PageOrigins origins{in_app_http_origins(port), {}};
  for (const std::uint16_t former : address.former_ports()) origins.closed.push_back(config::backend_origin(former));
  if (!answering) origins.closed.push_back(config::backend_origin(port));
  return origins;
}

void follow_port_move(const SharedCore& core, std::uint16_t port) {
  // The bridge moves to the new origin before the watch can load a page there, so that page finds
  // its grant in place.
  if (core->bridge_authority)
    (void)core->bridge_authority->set_remote_origins(config::kBridgeCapability, {config::backend_origin(port)});
  lose_answer(core, true);
}

void follow_serve_ended(const SharedCore& core) { lose_answer(core, false); }

void follow_serve_answers(const SharedCore& core) {
  // The look runs on the caller's thread; a watch is started only when it fails.
  if (!core->backend || look_for_serve(*core)) return;
  watch_for_serve(core);
}

void follow_page_unreached(const SharedCore& core, const std::string& url, bool refused) {
  const std::optional<Url> parsed = parse_url(url);
  if (!parsed || parsed->scheme != "http" || parsed->host != "127.0.0.1" || !parsed->port || !core->backend) return;
  // Path and query are kept and the fragment is left out: "/app/settings?x=1#part" waits as
  // "/app/settings?x=1".
  const std::string route = parsed->pathname() + (parsed->query ? "?" + *parsed->query : "");
  const backend::BackendAddress& address = *core->backend->address;
  const bool current = *parsed->port == address.port();
  const std::vector<std::uint16_t> former = address.former_ports();
  if (!current && std::find(former.begin(), former.end(), *parsed->port) == former.end()) return;
  core->backend_reach.with([&](BackendReach& r) {
    r.reopen = sanitize_route(route);
    // A load that failed without being refused while serve answers may have failed for the page's
    // own reasons, so it waits until serve is seen away. Refused loads and pages of a former port
    // open at the next answer.
    r.reopen_after_absence = current && r.answering && !refused;
  });
  watch_for_serve(core);
}

void show_main_window(Core* core, MainWindow* window) {
  if (core != nullptr) core->run.mark_window_shown();
  if (window != nullptr) window->present();
}

void navigate_main_window(Core& core, MainWindow* window, std::string_view route) {
  const std::optional<std::string> target = backend_route_url(backend_port(core), route);
  if (!target) return;
  if (window != nullptr) {
    // The leave hook has to run before navigate, while the page that defines it is still loaded.
    window->run_script(std::string(backend::kLeavingScript));
    window->navigate(*target);
  }
  show_main_window(&core, window);
}

void open_route(Core& core, MainWindow* window, std::string_view route) {
  // offer_route returns true when the back end is ready; otherwise it has stored the route for the
  // start sequence, and the window just comes forward.
  if (core.run.offer_route(sanitize_route(route))) {
    navigate_main_window(core, window, route);
    return;
  }
  show_main_window(&core, window);
}

void run_script_in_main(Core& core, MainWindow* window, std::string_view script) {
  if (!core.run.backend_ready()) return;
  if (window != nullptr) window->run_script(std::string(script));
  show_main_window(&core, window);
}

std::optional<std::string> notice_route_on_focus(const std::optional<NoticeTarget>& target,
                                                 std::chrono::steady_clock::time_point now) {
  if (!target || target->route == "/") return std::nullopt;
  // A time in the future gives a negative age, raised to zero here. The limit itself still counts:
  // 600 s opens the route, 601 s does not.
  const auto age = std::max(now - target->shown_at, std::chrono::steady_clock::duration::zero());
  if (age > kNoticeFocusWindow) return std::nullopt;
  return target->route;
}

bool close_quits(const Core& core) {
  // A normal run hides its window whether or not a tray icon is shown.
  if (!core.isolated) return false;
  const auto tray = tray_handles(core);
  return !(tray && tray->tray_icon && tray->tray_icon->shown());
}

void on_main_window_event(MainWindow& window, WindowEvent event, const SharedCore& core) {
  switch (event) {
    case WindowEvent::close_requested:
      if (core && close_quits(*core)) {
        request_quit(core);
        return;
      }
      window.hide();
      return;
    case WindowEvent::focus_gained: {
      if (core == nullptr) return;
      // take() empties the slot before the age is checked, so a target too old to open is used up
      // as well.
      const auto route = notice_route_on_focus(core->notices->last_target.take(), std::chrono::steady_clock::now());
      if (!route) return;
      if (core->log) core->log->write("notify: окно вперёд после уведомления → " + *route);
      open_route(*core, &window, *route);
      return;
    }
    case WindowEvent::focus_lost:
      return;
  }
}

bool stays_hidden_at_start(const std::vector<std::string>& args, bool deep_link_pending, bool restart_page_left) {
  // The whole argument must match: "--hidden=1" and "--Hidden" do not count.
  const bool hidden_flag = std::find(args.begin(), args.end(), "--hidden") != args.end();
  return hidden_flag && !deep_link_pending && !restart_page_left;
}

desktop::MainWindowSpec main_window_spec(const MainWindowOptions& options, bool glass) {
  desktop::MainWindowSpec spec;
  spec.label = "main";
  spec.title = "Pelikord";
  spec.width = 1280;
  spec.height = 860;
  spec.min_width = 880;
  spec.min_height = 560;
  // "Follow the system" starts dark; apply_theme corrects it once the window can be asked.
  spec.background = theme_background(theme_from_name(options.theme), glass);
  spec.transparent = glass;
  if (glass) spec.init_script = std::string(kGlassClassScript);
  if (!options.isolated) spec.data_folder = options.layout.webview_folder();
  spec.first_url = std::string(config::kStartPageUrl);
  spec.icon = options.icon;
  const auto address = options.address ? options.address : std::make_shared<backend::BackendAddress>();
  // The lambda shares ownership of the address and reads the port at each call, so the filter
  // follows a move without being rebuilt.
  BackendPortSource port = [address] { return address->port(); };
  // Serve has not been seen answering yet, so its origin starts closed; look_for_serve opens it
  // later.
  spec.origins = backend_page_origins(*address, false);
  spec.on_page_unreached = options.on_page_unreached;
  spec.navigation_filter = main_window_navigation_filter(std::move(port), options.on_retry);
  if (const auto program = platform::executable_path())
    spec.web_process_folder = program->parent_path() / desktop::kWebProcessFolder;
  spec.before_first_page = options.before_first_page;
  if (options.isolated && options.start_page_probe && options.log) {
    spec.first_page_probe = options.start_page_probe;
    // The log is captured by value because the answer arrives after the options may be gone.
    spec.on_first_page_probe = [log = options.log](const std::string& answer) { log->write("start page: " + answer); };
  }
  spec.on_event = options.on_event ? options.on_event : [](MainWindow& window, WindowEvent event) {
    on_main_window_event(window, event, nullptr);
  };
  return spec;
}

std::optional<std::string> start_page_probe_script() {
  const auto file = platform::get_env("PELIKORD_DESKTOP_START_PAGE_JS");
  if (!file) return std::nullopt;
  auto script = platform::read_data_file(*file, 64 * 1024);
  if (!script) return std::nullopt;
  return std::move(*script);
}

SettledWindow settle_main_window(MainWindow& window, const MainWindowOptions& options) {
  bool glass = options.glass;
  if (glass) {
    WindowTheme look = theme_from_name(options.theme);
    // A window that cannot tell its theme leaves `look` at system, which takes the dark backdrop
    // below like every look but light.
    if (look == WindowTheme::system) look = window.current_theme().value_or(WindowTheme::system);
    // A true result is an error. The class that the init script added then has to come off the
    // page, and `glass` drops before apply_theme picks the background.
    if (window.apply_backdrop(look != WindowTheme::light)) {
      window.run_script(std::string(kNoGlassClassScript));
      glass = false;
    }
  }
  apply_theme(&window, options.theme, glass);
  std::error_code ignored;
  // The error code overload does not throw; a failed check counts as no page left.
  const bool restart_page_left = std::filesystem::exists(options.layout.open_after_restart(), ignored);
  const bool hidden = stays_hidden_at_start(options.args, options.deep_link_pending, restart_page_left);
  // Shown last, so the window first appears with its final backdrop and colours.
  if (!hidden) window.show();
  return {hidden, glass};
}

std::expected<CreatedMainWindow, std::string> create_main_window(MainWindowOptions options) {
  auto window = desktop::build_main_window(main_window_spec(options, options.glass));
  if (!window) return std::unexpected(window.error());
  CreatedMainWindow created;
  // Settling works through the pointer that is moved into the result below, so it has to come
  // first.
  const SettledWindow settled = settle_main_window(**window, options);
  created.start_hidden = settled.start_hidden;
  created.glass = settled.glass;
  created.window = std::move(*window);
  return created;
}

}  // namespace pk::shell
