// The main window: one top-level window with a web view that shows the embedded start page and
// then the back end's pages. MainWindow is the narrow interface the shell drives it through (a
// test uses RecordingMainWindow in its place); build_main_window makes the toolkit's one.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/image.h"
#include "desktop/top_frame_requests.h"

namespace pk::desktop {

// The window's theme: light, dark, or whatever the system uses.
enum class WindowTheme { light, dark, system };

// A colour as red, green, blue and alpha bytes.
struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 0;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};

// What the user or the system did to the window.
enum class WindowEvent { close_requested, focus_gained, focus_lost };

// Which frame a navigation is for. When it is decided, the web view does not tell the top frame
// from a sub-frame: a navigation that no user started has an unknown frame.
enum class NavigationFrame { top, sub, unknown, new_window };

// The navigation filter's answer. ask_with_frame lets the navigation go ahead and asks again with
// the frame known (it is never given for a known frame): before its request is sent when the top
// frame goes to an http or https origin that is not in-app (MainWindowSpec::origins), else when
// its answer arrives.
enum class NavigationDecision { allow, block, ask_with_frame };

// Asked before every navigation of the web view with the whole URL text. For a new window
// (window.open, target=_blank) no window is ever made: allow loads the URL in this window.
using NavigationFilter = std::function<NavigationDecision(const std::string& url, NavigationFrame frame)>;

// The window as the shell uses it. Every call may come from any thread: the toolkit window carries
// it out on the main thread (calls from other threads are queued in order and, apart from the
// queries, not waited for). Errors of the toolkit are dropped.
class MainWindow {
 public:
  virtual ~MainWindow() = default;

  // Loads the URL in the web view.
  virtual void navigate(const std::string& url) = 0;
  // Replaces the http and https origins the top frame may load and those no request may go to
  // (MainWindowSpec::origins), for every request from now on, the page shown now included.
  virtual void set_page_origins(const PageOrigins& origins) = 0;
  // Evaluates the script in the top frame of the page shown; its result and errors are dropped.
  // Scripts asked for before the first page has loaded wait, in order, and run once it has.
  virtual void run_script(const std::string& script) = 0;
  // Sends an event with a JSON payload to the listeners of the page shown now; a page that did
  // not listen gets nothing. Main thread.
  virtual void emit_page_event(const std::string& event, const nlohmann::json& payload) = 0;
  // Makes the window visible, without focusing or un-minimising it.
  virtual void show() = 0;
  // Makes the window visible, un-minimises it and gives it the focus, in this order.
  virtual void present() = 0;
  // Hides the window; it keeps its page and state.
  virtual void hide() = 0;
  virtual bool is_visible() = 0;
  // Whether the window has the keyboard focus; nothing when that cannot be told.
  virtual std::optional<bool> has_focus() { return std::nullopt; }
  // Whether the window is minimised (iconified); nothing when that cannot be told.
  virtual std::optional<bool> is_minimised() { return std::nullopt; }

  // Sets the window's theme; the page's prefers-color-scheme follows it.
  virtual void set_theme(WindowTheme theme) = 0;
  // The theme in effect (light or dark), or nothing when it cannot be told.
  virtual std::optional<WindowTheme> current_theme() = 0;
  // The background colour of the window and of its web view; false when it could not be set.
  virtual bool set_background(Rgba colour) = 0;
  virtual bool set_view_background(Rgba colour) = 0;
  // The window's icon: the image, or nothing for the icon the window was built with (a window
  // built without one keeps the icon it has).
  virtual void set_icon(const std::optional<RgbaImage>& icon) = 0;
  // The translucent backdrop material of the glass look in its dark or light variant, or the
  // error when the desktop offers none.
  virtual std::optional<std::string> apply_backdrop(bool dark) = 0;
};

// How to build the main window.
struct MainWindowSpec {
  std::string label = "main";
  std::string title;
  int width = 0, height = 0;          // inner size in logical pixels
  int min_width = 0, min_height = 0;  // minimum inner size
  Rgba background;                    // of the window and of the web view
  bool transparent = false;           // a window and web view that let the desktop show through
  // Run in the top frame of every page before the page's own scripts.
  std::optional<std::string> init_script;
  // Where the web view keeps cookies, storage and caches; nothing keeps them only in memory.
  std::optional<std::filesystem::path> data_folder;
  std::string first_url;
  std::optional<RgbaImage> icon;
  NavigationFilter navigation_filter;  // nothing: every navigation is allowed
  // The http and https origins the top frame may load and those no request may go to, and the
  // folder of the module that the web view's processes load (desktop/web_process). With the
  // folder, a navigation of the top frame to an http or https URL of an origin that is not in-app
  // is stopped before its request is sent (the page stays) and the filter asked again with the
  // frame top; when the filter then allows it after all (the origins it was stopped on were
  // older), it is loaded again once. Every request to a closed origin is refused before it is
  // sent, and a top frame's is reported to on_page_unreached.
  PageOrigins origins;
  std::optional<std::filesystem::path> web_process_folder;
  // The top frame's load of an http or https page did not reach its server: refused because its
  // origin is closed (refused true), or its connection or exchange failed (false). Main thread.
  std::function<void(const std::string& url, bool refused)> on_page_unreached;
  std::function<void(MainWindow&, WindowEvent)> on_event;  // runs on the main thread
  // Runs once the window and its web view exist, before first_url is requested (the page bridge
  // is attached here).
  std::function<void(MainWindow&)> before_first_page;
  // A measurement of the first page: once it has loaded, this script runs in it as the body of an
  // async function (in the page's own world) and on_first_page_probe gets what it returns or
  // resolves to, as JSON text ("null" when it fails), on the main thread. Nothing: no probe.
  std::optional<std::string> first_page_probe;
  std::function<void(const std::string&)> on_first_page_probe;
};

// Builds the window, hidden, with its web view loading first_url. The embedded start page is
// served from the program's own URL scheme with the content security policy (and the page's
// script hash sources) as a response header. Call on the main thread after init_toolkit, and
// destroy the window there too; the error is the toolkit's.
std::expected<std::unique_ptr<MainWindow>, std::string> build_main_window(MainWindowSpec spec);

}  // namespace pk::desktop
