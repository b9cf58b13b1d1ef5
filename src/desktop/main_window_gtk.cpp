#include "desktop/main_window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <charconv>
#include <deque>
#include <chrono>
#include <future>
#include <thread>
#include <utility>
#include <vector>

#include "desktop/asset_scheme_gtk.h"
#include "desktop/main_window_gtk.h"
#include "desktop/page_bridge.h"
#include "desktop/pixbuf_gtk.h"
#include "desktop/toolkit.h"
#include "desktop/top_frame_requests.h"

namespace pk::desktop {

namespace {

// A query from another thread waits this long for the main thread before it gives up.
constexpr auto kQueryWait = std::chrono::seconds(10);

GdkRGBA to_gdk(Rgba c) { return GdkRGBA{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0}; }

// "rgba(13,14,17,1.000)", the alpha written without the locale (GTK sets LC_NUMERIC).
std::string css_colour(Rgba c) {
  char alpha[16];
  auto end = std::to_chars(alpha, alpha + sizeof alpha, c.a / 255.0, std::chars_format::fixed, 3).ptr;
  return "rgba(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + "," +
         std::string(alpha, end) + ")";
}

// A link the user follows or a form they send is taken to be for the top frame: WebKit does not
// say which frame a navigation is for when it is decided, and a link that leaves the application
// is handed to the system before any request is made. A gesture alone says nothing of the frame (a
// click handler may add an iframe as well as set the page's location), so other navigations are of
// unknown frame: the web view's process stops a top-frame one that leaves before its request is
// sent (on_top_frame_stopped), and the rest are decided again when their answer arrives.
bool user_started(WebKitNavigationAction* action) {
  switch (webkit_navigation_action_get_navigation_type(action)) {
    case WEBKIT_NAVIGATION_TYPE_LINK_CLICKED:
    case WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED:
    case WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED:
      return true;
    default:
      return false;
  }
}

GVariant* strings_variant(const std::vector<std::string>& texts) {
  std::vector<const char*> pointers;
  for (const auto& text : texts) pointers.push_back(text.c_str());
  return g_variant_new_strv(pointers.data(), static_cast<gssize>(pointers.size()));
}

// The origins as the web view's module takes them: a floating pair of arrays of strings.
GVariant* origins_variant(const PageOrigins& origins) {
  GVariant* lists[] = {strings_variant(origins.in_app), strings_variant(origins.closed)};
  return g_variant_new_tuple(lists, 2);
}

std::string request_uri(WebKitNavigationAction* action) {
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  return uri != nullptr ? uri : "";
}

// A link the user clicks inside a sub-frame navigates that frame only, but the web view's
// decision does not say so: a script of its own, in a world no page script reaches and in every
// frame but the top one, tells the window of each such click before its navigation is decided.
// A page can at most make a top-frame link be taken for a frame's; that navigation is then still
// decided when its answer arrives.
constexpr const char* kFrameLinkWorld = "pelikord-frame-links";
constexpr const char* kFrameLinkHandler = "pkFrameLink";
constexpr const char* kFrameLinkScript = R"js((() => {
  if (window === window.top) return;
  const report = window.webkit.messageHandlers.pkFrameLink;
  window.addEventListener('click', (event) => {
    const start = event.target;
    const link = start && start.closest ? start.closest('a[href], area[href]') : null;
    if (!link) return;
    const target = (link.getAttribute('target') || '').toLowerCase();
    if (target !== '' && target !== '_self') return;
    report.postMessage(String(link.href));
  }, true);
})();)js";
constexpr auto kFrameLinkClickLife = std::chrono::seconds(2);
constexpr std::size_t kMaxFrameLinkClicks = 16;

// Whether the toolkit's dark-theme setting holds the program's own value rather than the
// desktop's. The setting is process-wide; it is touched on the main thread only.
bool theme_forced = false;

}  // namespace

// The toolkit objects of one main window; lives on the main thread.
struct GtkMainWindowParts {
  GtkWidget* window = nullptr;
  GtkWidget* box = nullptr;  // the window's child: holds the view, and the menu bar above it
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;
  GtkCssProvider* css = nullptr;
  std::string loaded_css;       // what css holds: loading the same rules again restyles for nothing
  MainWindow* owner = nullptr;  // the MainWindow these parts belong to
  std::optional<RgbaImage> built_icon;  // the icon the window was built with
  NavigationFilter filter;
  std::function<void(MainWindow&, WindowEvent)> on_event;
  PageOrigins origins;  // as the web view's processes were last told
  std::function<void(const std::string&, bool)> on_page_unreached;
  // The URL last loaded again after a stop on older origins: a second stop of it is final.
  std::string loaded_after_stop;
  // Links just clicked inside a sub-frame (their URLs, newest last) with when they were heard:
  // the navigation each starts is that frame's, not the top frame's.
  std::deque<std::pair<std::string, std::chrono::steady_clock::time_point>> frame_link_clicks;

  void note_frame_link_click(std::string url) {
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(frame_link_clicks, [&](const auto& c) { return now - c.second > kFrameLinkClickLife; });
    if (frame_link_clicks.size() >= kMaxFrameLinkClicks) frame_link_clicks.pop_front();
    frame_link_clicks.emplace_back(std::move(url), now);
  }

  // Whether a link to the URL was clicked inside a sub-frame a moment ago; the record is used up.
  bool take_frame_link_click(const std::string& url) {
    const auto now = std::chrono::steady_clock::now();
    for (auto it = frame_link_clicks.begin(); it != frame_link_clicks.end(); ++it) {
      if (it->first != url || now - it->second > kFrameLinkClickLife) continue;
      frame_link_clicks.erase(it);
      return true;
    }
    return false;
  }

  std::optional<WindowState> place_before_hide;  // read just before hide() last hid the window
  // Until the first page has loaded, a script would run in the empty document before it and be
  // lost: scripts asked for until then wait here, in order.
  bool first_page_loaded = false;
  std::vector<std::string> scripts_before_first_page;
  // The first page's probe and where its answer goes (MainWindowSpec::first_page_probe).
  std::optional<std::string> first_page_probe;
  std::function<void(const std::string&)> on_first_page_probe;

  void evaluate(const std::string& script) const {
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }

  NavigationDecision ask(const std::string& url, NavigationFrame frame) const {
    return filter ? filter(url, frame) : NavigationDecision::allow;
  }

  void event(WindowEvent e) const {
    if (on_event && owner != nullptr) on_event(*owner, e);
  }

  // Web processes started from now on read the origins when they start; the one that shows the
  // page is told. Both go before any navigation asked for after this call.
  void tell_origins() const {
    webkit_web_context_set_web_extensions_initialization_user_data(context, origins_variant(origins));
    webkit_web_view_send_message_to_page(view, webkit_user_message_new(kPageOriginsMessage, origins_variant(origins)),
                                         nullptr, nullptr, nullptr);
  }

  void unreached(const std::string& url, bool refused) const {
    if (on_page_unreached) on_page_unreached(url, refused);
  }

  ~GtkMainWindowParts() {
    if (view != nullptr) {
      g_signal_handlers_disconnect_by_data(view, this);
      g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(view), this);
    }
    if (window != nullptr) {
      g_signal_handlers_disconnect_by_data(window, this);
      gtk_widget_destroy(window);
    }
    if (css != nullptr) g_object_unref(css);
    if (context != nullptr) g_object_unref(context);
  }
};

namespace {

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  const auto* parts = static_cast<const GtkMainWindowParts*>(data);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const std::string uri = request_uri(action);
      NavigationFrame frame = user_started(action) ? NavigationFrame::top : NavigationFrame::unknown;
      if (webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
          const_cast<GtkMainWindowParts*>(parts)->take_frame_link_click(uri))
        frame = NavigationFrame::sub;
      if (parts->ask(uri, frame) == NavigationDecision::block)
        webkit_policy_decision_ignore(decision);
      else
        webkit_policy_decision_use(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      // Every new window, by link or by script, reaches the `create` signal; it is decided there.
      return FALSE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      const char* uri = webkit_uri_response_get_uri(webkit_response_policy_decision_get_response(response_decision));
      const NavigationFrame frame = webkit_response_policy_decision_is_main_frame_main_resource(response_decision)
                                        ? NavigationFrame::top
                                        : NavigationFrame::sub;
      if (parts->ask(uri != nullptr ? uri : "", frame) == NavigationDecision::block) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;  // the web view's own handling: show what it can, download nothing it cannot
    }
    default:
      return FALSE;
  }
}

// The web view's process stopped a request of the top frame before it was sent. One that leaves
// the in-app origins is the top frame's navigation: the filter hands it out or blocks it, and the
// page that was shown stays. Should the filter allow it after all, the process that stopped it
// held older origins (a move of the back end crossed it): it is told the current ones and the
// URL loaded again, once. One refused because its origin is closed is reported as unreached.
gboolean on_top_frame_stopped(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
  const char* name = webkit_user_message_get_name(message);
  const bool left = g_strcmp0(name, kTopFrameStoppedMessage) == 0;
  if (!left && g_strcmp0(name, kTopFrameRefusedMessage) != 0) return FALSE;
  GVariant* parameters = webkit_user_message_get_parameters(message);
  if (parameters == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE_STRING)) return TRUE;
  auto* parts = static_cast<GtkMainWindowParts*>(data);
  const std::string url = g_variant_get_string(parameters, nullptr);
  if (!left) {
    parts->unreached(url, true);
    return TRUE;
  }
  if (parts->ask(url, NavigationFrame::top) != NavigationDecision::allow) return TRUE;
  if (std::exchange(parts->loaded_after_stop, url) == url) return TRUE;
  parts->tell_origins();
  webkit_web_view_load_uri(parts->view, url.c_str());
  return TRUE;
}

// The stopped request's load fails at once; that failure is no error of the page's to show. Any
// other failure of an http or https page but a cancellation or a policy's is reported, and the
// web view shows its error page.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError* error, gpointer data) {
  if (g_strcmp0(failing_uri, kStoppedRequestUri) == 0) return TRUE;
  const bool dropped = error != nullptr && (error->domain == WEBKIT_POLICY_ERROR ||
                                            g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED));
  if (failing_uri != nullptr && !dropped && http_origin(failing_uri))
    static_cast<const GtkMainWindowParts*>(data)->unreached(failing_uri, false);
  return FALSE;
}

void on_frame_link_click(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  static_cast<GtkMainWindowParts*>(data)->note_frame_link_click(text != nullptr ? text : "");
  g_free(text);
}

// window.open and target=_blank never get a window of their own.
GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer data) {
  const auto* parts = static_cast<const GtkMainWindowParts*>(data);
  const std::string url = request_uri(action);
  if (parts->ask(url, NavigationFrame::new_window) == NavigationDecision::allow) {
    // Not from inside the signal: the view is in the middle of opening the window.
    g_object_ref(view);
    post_to_main([view, url] {
      webkit_web_view_load_uri(view, url.c_str());
      g_object_unref(view);
    });
  }
  return nullptr;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<const GtkMainWindowParts*>(data)->event(WindowEvent::close_requested);
  return TRUE;  // the handler decides; the toolkit never destroys the window by itself
}

void on_probe_answer(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::function<void(const std::string&)>> report(
      static_cast<std::function<void(const std::string&)>*>(data));
  std::string text = "null";
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
  if (value != nullptr) {
    if (char* json = jsc_value_to_json(value, 0); json != nullptr) {
      text = json;
      g_free(json);
    }
    g_object_unref(value);
  }
  (*report)(text);
}

// Runs the first page's probe; the answer comes back through on_probe_answer, which owns the
// report from then on (the window may be gone by the time it comes).
void start_probe(GtkMainWindowParts& parts) {
  if (!parts.first_page_probe || !parts.on_first_page_probe) return;
  const std::string& body = *parts.first_page_probe;
  webkit_web_view_call_async_javascript_function(
      parts.view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr, on_probe_answer,
      new std::function<void(const std::string&)>(std::move(parts.on_first_page_probe)));
  parts.first_page_probe.reset();
}

// The first load that ends, loaded or failed (a failed load ends too), lets the waiting scripts run.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* parts = static_cast<GtkMainWindowParts*>(data);
  if (event == WEBKIT_LOAD_COMMITTED) parts->loaded_after_stop.clear();
  if (event != WEBKIT_LOAD_FINISHED || parts->first_page_loaded) return;
  parts->first_page_loaded = true;
  const std::vector<std::string> waiting = std::move(parts->scripts_before_first_page);
  parts->scripts_before_first_page.clear();
  for (const auto& script : waiting) parts->evaluate(script);
  start_probe(*parts);
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<const GtkMainWindowParts*>(data)->event(WindowEvent::focus_gained);
  return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<const GtkMainWindowParts*>(data)->event(WindowEvent::focus_lost);
  return FALSE;
}

WebKitWebsiteDataManager* make_data_manager(const std::optional<std::filesystem::path>& folder) {
  if (!folder) return webkit_website_data_manager_new_ephemeral();
  const std::string base = folder->string();
  const std::string cache = (*folder / "cache").string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", base.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  // Without persistent storage the cookie jar stays in memory, whatever the data directory.
  const std::string cookies = (*folder / "cookies.sqlite").string();
  webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(manager),
                                               cookies.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  return manager;
}

class GtkMainWindow final : public MainWindow {
 public:
  explicit GtkMainWindow(std::shared_ptr<GtkMainWindowParts> parts)
      : parts_(std::move(parts)), main_thread_(std::this_thread::get_id()) {}

  // Destroyed on the main thread, like every toolkit object; queued calls then find the parts gone.
  ~GtkMainWindow() override { parts_->owner = nullptr; }

  void navigate(const std::string& url) override {
    on_main([url](GtkMainWindowParts& p) { webkit_web_view_load_uri(p.view, url.c_str()); });
  }

  void set_page_origins(const PageOrigins& origins) override {
    on_main([origins](GtkMainWindowParts& p) {
      p.origins = origins;
      p.tell_origins();
    });
  }

  void emit_page_event(const std::string& event, const nlohmann::json& payload) override {
    if (WebKitWebView* view = web_view_of(*this)) desktop::emit_page_event(view, event, payload);
  }

  void run_script(const std::string& script) override {
    on_main([script](GtkMainWindowParts& p) {
      if (p.first_page_loaded)
        p.evaluate(script);
      else
        p.scripts_before_first_page.push_back(script);
    });
  }

  void show() override {
    on_main([](GtkMainWindowParts& p) { gtk_widget_show_all(p.window); });
  }

  void present() override {
    on_main([](GtkMainWindowParts& p) {
      gtk_widget_show_all(p.window);
      gtk_window_deiconify(GTK_WINDOW(p.window));
      gtk_window_present(GTK_WINDOW(p.window));
    });
  }

  void hide() override {
    on_main([](GtkMainWindowParts& p) {
      if (gtk_widget_get_visible(p.window)) p.place_before_hide = toolkit_window_state(GTK_WINDOW(p.window));
      gtk_widget_hide(p.window);
    });
  }

  bool is_visible() override {
    return query<bool>([](GtkMainWindowParts& p) { return gtk_widget_get_visible(p.window) != FALSE; }, false);
  }

  std::optional<bool> has_focus() override {
    return query<std::optional<bool>>(
        [](GtkMainWindowParts& p) -> std::optional<bool> { return gtk_window_is_active(GTK_WINDOW(p.window)) != FALSE; },
        std::nullopt);
  }

  // A window never mapped has no GDK window yet, and is not minimised.
  std::optional<bool> is_minimised() override {
    return query<std::optional<bool>>(
        [](GtkMainWindowParts& p) -> std::optional<bool> {
          GdkWindow* gdk = gtk_widget_get_window(p.window);
          if (gdk == nullptr) return false;
          return (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
        },
        std::nullopt);
  }

  // The application's dark preference is one setting of the toolkit, and the web view's
  // prefers-color-scheme follows it; "system" gives the setting back to the desktop's value.
  void set_theme(WindowTheme theme) override {
    // Every change of the setting makes the toolkit load its theme again, so a setting that
    // already holds is left as it is: "follow the system" while the desktop's value stands, or the
    // program's own value again.
    on_main([theme](GtkMainWindowParts&) {
      GtkSettings* settings = gtk_settings_get_default();
      if (settings == nullptr) return;
      if (theme == WindowTheme::system) {
        if (!theme_forced) return;
        gtk_settings_reset_property(settings, "gtk-application-prefer-dark-theme");
        theme_forced = false;
        return;
      }
      const gboolean dark = theme == WindowTheme::dark ? TRUE : FALSE;
      gboolean now = FALSE;
      g_object_get(settings, "gtk-application-prefer-dark-theme", &now, nullptr);
      if (theme_forced && now == dark) return;
      g_object_set(settings, "gtk-application-prefer-dark-theme", dark, nullptr);
      theme_forced = true;
    });
  }

  std::optional<WindowTheme> current_theme() override {
    return query<std::optional<WindowTheme>>(
        [](GtkMainWindowParts&) -> std::optional<WindowTheme> {
          GtkSettings* settings = gtk_settings_get_default();
          if (settings == nullptr) return std::nullopt;
          gboolean prefer_dark = FALSE;
          gchar* name = nullptr;
          g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name,
                       nullptr);
          const std::string theme_name = name != nullptr ? name : "";
          g_free(name);
          const bool dark_theme = theme_name.ends_with("-dark") || theme_name.ends_with(":dark");
          return prefer_dark || dark_theme ? WindowTheme::dark : WindowTheme::light;
        },
        std::nullopt);
  }

  bool set_background(Rgba colour) override {
    return query<bool>(
        [colour](GtkMainWindowParts& p) {
          const std::string css = "window { background-color: " + css_colour(colour) + "; }";
          if (css == p.loaded_css) return true;
          if (gtk_css_provider_load_from_data(p.css, css.c_str(), -1, nullptr) == FALSE) return false;
          p.loaded_css = css;
          return true;
        },
        false);
  }

  bool set_view_background(Rgba colour) override {
    return query<bool>(
        [colour](GtkMainWindowParts& p) {
          const GdkRGBA c = to_gdk(colour);
          webkit_web_view_set_background_color(p.view, &c);
          return true;
        },
        false);
  }

  void set_icon(const std::optional<RgbaImage>& icon) override {
    on_main([icon](GtkMainWindowParts& p) {
      const std::optional<RgbaImage>& shown = icon ? icon : p.built_icon;
      if (!shown) return;
      GdkPixbuf* pb = pixbuf_from_rgba(*shown);
      gtk_window_set_icon(GTK_WINDOW(p.window), pb);
      g_object_unref(pb);
    });
  }

  std::optional<std::string> apply_backdrop(bool) override {
    return "this desktop has no backdrop material for translucent windows";
  }

  GtkMainWindowParts* parts() const { return parts_.get(); }

 private:
  // Runs the work on the main thread in the order of the calls, whichever thread makes them: at
  // once when called there with nothing of this window queued, else queued behind what is (a show
  // asked for on the main thread never overtakes a hide queued from another thread, nor the other
  // way round).
  template <typename F>
  void on_main(F work) {
    if (std::this_thread::get_id() == main_thread_ && queued_->load() == 0) {
      if (parts_) work(*parts_);
      return;
    }
    queued_->fetch_add(1);
    post_to_main([weak = std::weak_ptr<GtkMainWindowParts>(parts_), queued = queued_, work]() mutable {
      // Counted off first: a window call made by the work itself comes after it, at once.
      queued->fetch_sub(1);
      if (auto p = weak.lock()) work(*p);
    });
  }

  // Runs the question on the main thread and waits for its answer (without holding any lock);
  // the fallback when the window is gone or the main thread does not answer.
  template <typename R, typename F>
  R query(F question, R fallback) {
    if (std::this_thread::get_id() == main_thread_) return parts_ ? question(*parts_) : fallback;
    auto answer = std::make_shared<std::promise<R>>();
    std::future<R> result = answer->get_future();
    post_to_main([weak = std::weak_ptr<GtkMainWindowParts>(parts_), question, answer, fallback]() mutable {
      auto p = weak.lock();
      answer->set_value(p ? question(*p) : fallback);
    });
    if (result.wait_for(kQueryWait) != std::future_status::ready) return fallback;
    return result.get();
  }

  std::shared_ptr<GtkMainWindowParts> parts_;
  std::thread::id main_thread_;
  // Window calls posted to the main thread and not yet run.
  std::shared_ptr<std::atomic<int>> queued_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace

std::expected<std::unique_ptr<MainWindow>, std::string> build_main_window(MainWindowSpec spec) {
  if (gdk_display_get_default() == nullptr) return std::unexpected("no display");
  auto parts = std::make_shared<GtkMainWindowParts>();
  parts->filter = std::move(spec.navigation_filter);
  parts->on_event = std::move(spec.on_event);
  parts->origins = spec.origins;
  parts->on_page_unreached = std::move(spec.on_page_unreached);
  parts->first_page_probe = std::move(spec.first_page_probe);
  parts->on_first_page_probe = std::move(spec.on_first_page_probe);

  WebKitWebsiteDataManager* data = make_data_manager(spec.data_folder);
  parts->context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  register_asset_scheme(parts->context);
  if (spec.web_process_folder) {
    // Read by every web process when it starts, so set before the first page.
    const std::string folder = spec.web_process_folder->string();
    webkit_web_context_set_web_extensions_directory(parts->context, folder.c_str());
    webkit_web_context_set_web_extensions_initialization_user_data(parts->context, origins_variant(spec.origins));
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (spec.init_script) {
    WebKitUserScript* script = webkit_user_script_new(spec.init_script->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  {
    WebKitUserScript* script =
        webkit_user_script_new_for_world(kFrameLinkScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kFrameLinkWorld, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    webkit_user_content_manager_register_script_message_handler_in_world(content, kFrameLinkHandler, kFrameLinkWorld);
    g_signal_connect(content, "script-message-received::pkFrameLink", G_CALLBACK(on_frame_link_click), parts.get());
  }
  parts->view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", parts->context, "user-content-manager", content, nullptr));
  g_object_unref(content);

  parts->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(parts->window);
  gtk_window_set_title(window, spec.title.c_str());
  gtk_window_set_role(window, spec.label.c_str());
  gtk_window_set_default_size(window, spec.width, spec.height);
  if (spec.min_width > 0 || spec.min_height > 0)
    gtk_widget_set_size_request(parts->window, spec.min_width, spec.min_height);
  parts->built_icon = spec.icon;
  if (spec.icon) {
    GdkPixbuf* pb = pixbuf_from_rgba(*spec.icon);
    gtk_window_set_icon(window, pb);
    g_object_unref(pb);
  }
  if (spec.transparent) {
    GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(parts->window));
    if (visual != nullptr) gtk_widget_set_visual(parts->window, visual);
    gtk_widget_set_app_paintable(parts->window, TRUE);
  }
  parts->css = gtk_css_provider_new();
  gtk_style_context_add_provider(gtk_widget_get_style_context(parts->window), GTK_STYLE_PROVIDER(parts->css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The view sits in a vertical box from the start, where the menu bar goes above it later: a view
  // taken out of its window to make room would be unrealized and shown again, and the page it is
  // loading drawn once more from the start.
  parts->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_end(GTK_BOX(parts->box), GTK_WIDGET(parts->view), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(parts->window), parts->box);

  GtkMainWindowParts* raw = parts.get();
  g_signal_connect(parts->view, "decide-policy", G_CALLBACK(on_decide_policy), raw);
  g_signal_connect(parts->view, "create", G_CALLBACK(on_create), raw);
  g_signal_connect(parts->view, "load-changed", G_CALLBACK(on_load_changed), raw);
  g_signal_connect(parts->view, "load-failed", G_CALLBACK(on_load_failed), raw);
  g_signal_connect(parts->view, "user-message-received", G_CALLBACK(on_top_frame_stopped), raw);
  g_signal_connect(parts->window, "delete-event", G_CALLBACK(on_delete), raw);
  g_signal_connect(parts->window, "focus-in-event", G_CALLBACK(on_focus_in), raw);
  g_signal_connect(parts->window, "focus-out-event", G_CALLBACK(on_focus_out), raw);

  auto main_window = std::make_unique<GtkMainWindow>(std::move(parts));
  raw->owner = main_window.get();
  main_window->set_background(spec.background);
  main_window->set_view_background(spec.background);
  if (spec.before_first_page) spec.before_first_page(*main_window);
  webkit_web_view_load_uri(raw->view, spec.first_url.c_str());
  return main_window;
}

WebKitWebView* web_view_of(MainWindow& window) {
  auto* gtk = dynamic_cast<GtkMainWindow*>(&window);
  return gtk != nullptr ? gtk->parts()->view : nullptr;
}

GtkWindow* gtk_window_of(MainWindow& window) {
  auto* gtk = dynamic_cast<GtkMainWindow*>(&window);
  return gtk != nullptr ? GTK_WINDOW(gtk->parts()->window) : nullptr;
}

GtkWidget* content_box_of(MainWindow& window) {
  auto* gtk = dynamic_cast<GtkMainWindow*>(&window);
  return gtk != nullptr ? gtk->parts()->box : nullptr;
}

WindowState toolkit_window_state(GtkWindow* window) {
  WindowState s;
  int width = 0, height = 0, x = 0, y = 0;
  gtk_window_get_size(window, &width, &height);
  gtk_window_get_position(window, &x, &y);
  s.width = width;
  s.height = height;
  s.x = x;
  s.y = y;
  s.maximized = gtk_window_is_maximized(window) != FALSE;
  s.decorated = gtk_window_get_decorated(window) != FALSE;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  s.fullscreen = gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  return s;
}

std::optional<WindowState> place_before_hide(MainWindow& window) {
  auto* gtk = dynamic_cast<GtkMainWindow*>(&window);
  return gtk != nullptr ? gtk->parts()->place_before_hide : std::nullopt;
}

}  // namespace pk::desktop
