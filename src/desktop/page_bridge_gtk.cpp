/*
 * Carries calls from the page to the shell's command handler and events back to the page. A script
 * message becomes a call that must pass the origin comparison, the origin check of the config and
 * the permission authority, in that order, before its arguments are parsed and a command runs.
 * Answers may come from any thread and are posted to the main thread, where the page's promise is
 * settled. The state of each bridge hangs on its web view and holds the config and the listener
 * ids, which last until the next page is committed.
 */
#include "desktop/page_bridge.h"

#include <webkit2/webkit2.h>

#include <atomic>
#include <map>
#include <set>

#include "core/url.h"
#include "desktop/bridge_scripts.h"
#include "desktop/main_window_gtk.h"
#include "desktop/toolkit.h"

namespace pk::desktop {

// The pending answer of one call. The toolkit objects are touched on the main thread only: the
// answer and the release of the objects are posted there, from whatever thread answers.
struct PageReplyState final : BridgeReply::State, std::enable_shared_from_this<PageReplyState> {
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;

  // Both objects are only lent to the message callback, so each gets a reference of its own that
  // lasts until the destructor's posted task gives it back.
  PageReplyState(WebKitScriptMessageReply* r, JSCContext* c) : reply(webkit_script_message_reply_ref(r)), context(c) {
    g_object_ref(context);
  }

  void send(bool ok, std::string text) override {
    // The task holds a shared pointer to this state, so the destructor cannot release the toolkit
    // objects before the answer has been delivered.
    post_to_main([self = shared_from_this(), ok, text = std::move(text)] {
      if (ok) {
        JSCValue* v = jsc_value_new_string(self->context, text.c_str());
        webkit_script_message_reply_return_value(self->reply, v);
        g_object_unref(v);
      } else {
        webkit_script_message_reply_return_error_message(self->reply, text.c_str());
      }
    });
  }

  // Runs on whichever thread drops the last reply copy. The posted task runs after this object is
  // gone, so it captures the raw pointers and the flag by value instead of the object. If nobody
  // answered, the task rejects the call first and only then gives up the references.
  ~PageReplyState() override {
    WebKitScriptMessageReply* r = reply;
    JSCContext* c = context;
    const bool unanswered = !answered.exchange(true);
    post_to_main([r, c, unanswered] {
      if (unanswered) webkit_script_message_reply_return_error_message(r, "the command ended without an answer");
      webkit_script_message_reply_unref(r);
      g_object_unref(c);
    });
  }
};

// The atomic exchange picks one winner when two threads answer together; the loser returns without
// sending. Invalid UTF-8 in the value is replaced, because the default error handler of dump would
// throw after the call was already marked as answered.
void BridgeReply::resolve(const nlohmann::json& value) const {
  if (state_->answered.exchange(true)) return;
  // The JSON text crosses to the page as a string; the page's script parses it.
  state_->send(true, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void BridgeReply::resolve_json_text(std::string json_text) const {
  if (state_->answered.exchange(true)) return;
  state_->send(true, std::move(json_text));
}

void BridgeReply::reject(const std::string& error_text) const {
  if (state_->answered.exchange(true)) return;
  state_->send(false, error_text);
}

bool BridgeReply::answered() const { return state_->answered.load(); }

config::CallSite call_site_for(const std::string& window_label, const std::string& page_url,
                               const std::string& local_scheme, const std::string& local_host) {
  config::CallSite site{window_label, false, ""};
  const auto url = parse_url(page_url);
  if (!url) return site;
  if (!local_scheme.empty() && url->scheme == local_scheme && url->host.value_or("") == local_host) {
    site.local = true;
    return site;
  }
  site.origin = url->origin();
  return site;
}

// Splits at the first bar, so "a|b|c" gives "a" and "b|c".
std::pair<std::string, std::string> split_command_name(const std::string& name) {
  const auto bar = name.find('|');
  if (bar == std::string::npos) return {config::kAppAclFamily, name};
  return {name.substr(0, bar), name.substr(bar + 1)};
}

namespace {

struct BridgeState {
  PageBridgeConfig config;
  // Not a counted reference: the view owns this state, and a reference back would keep both alive.
  WebKitWebView* view = nullptr;
  // Event name → listener ids of the page shown now; emptied when another page is committed.
  std::map<std::string, std::set<std::int64_t>> listeners;
};

constexpr const char* kStateKey = "pk-page-bridge";

// A missing property and one that is not a string both give an empty string; the caller then
// refuses the call on its later checks.
std::string string_property(JSCValue* object, const char* name) {
  JSCValue* v = jsc_value_object_get_property(object, name);
  std::string out;
  if (v != nullptr && jsc_value_is_string(v)) {
    char* s = jsc_value_to_string(v);
    out = s;
    g_free(s);
  }
  if (v != nullptr) g_object_unref(v);
  return out;
}

// Handles the commands outside the shell's own family, after the permission check. Listener ids
// are chosen by the page and echoed back as the result.
void run_framework_command(BridgeState& state, const std::string& family, const std::string& command,
                           const nlohmann::json& args, const BridgeReply& reply) {
  if (family == "core:event" && (command == "listen" || command == "unlisten")) {
    const auto event = args.find("event");
    const auto id = args.find(command == "listen" ? "handler" : "eventId");
    if (event == args.end() || !event->is_string() || id == args.end() || !id->is_number_integer()) {
      reply.reject("invalid args for command " + command);
      return;
    }
    // Unlisten may leave an empty set behind, so emit_page_event tests for that as well as for a
    // missing name.
    auto& ids = state.listeners[event->get<std::string>()];
    if (command == "listen") ids.insert(id->get<std::int64_t>());
    else ids.erase(id->get<std::int64_t>());
    reply.resolve(*id);
    return;
  }
  if (family == "core:window" && command == "start_dragging") {
    // An empty callback is skipped and the page still gets a null result.
    if (state.config.start_dragging) state.config.start_dragging();
    reply.resolve(nullptr);
    return;
  }
  if (family == "core:window" && command == "internal_toggle_maximize") {
    if (state.config.toggle_maximize) state.config.toggle_maximize();
    reply.resolve(nullptr);
    return;
  }
  // Pages never emit events, and the plugins offer nothing to pages here.
  reply.reject("Command " + config::PermissionAuthority::command_display_name(family, command) + " not found");
}

// Returning TRUE marks the message as handled, also when the answer comes later. Each early return
// rejects first, so the page gets the specific reason rather than the destructor's general text.
gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* raw_reply, gpointer data) {
  auto* state = static_cast<BridgeState*>(data);
  const BridgeReply reply(std::make_shared<PageReplyState>(raw_reply, jsc_value_get_context(value)));
  if (!jsc_value_is_object(value)) {
    reply.reject("invalid call");
    return TRUE;
  }
  const std::string name = string_property(value, "command");
  const std::string args_text = string_property(value, "args");
  const std::string reported_href = string_property(value, "href");
  const auto [family, command] = split_command_name(name);
  const std::string refusal =
      "Command " + config::PermissionAuthority::command_display_name(family, command) + " not allowed by ACL";

  // The caller is the page the main frame shows now. The relay's own report of its location must
  // name the same origin, so a call that was sent by a page that has since been left is refused.
  const char* uri = webkit_web_view_get_uri(state->view);
  const std::string page_url = uri != nullptr ? uri : "";
  const auto& cfg = state->config;
  const auto site = call_site_for(cfg.window_label, page_url, cfg.local_scheme, cfg.local_host);
  const auto reported = call_site_for(cfg.window_label, reported_href, cfg.local_scheme, cfg.local_host);
  // Opaque origins all serialize to "null", so two equal ones do not prove the same page; such
  // callers are refused outright.
  if (site.local != reported.local || site.origin != reported.origin || (!site.local && site.origin == "null")) {
    reply.reject(refusal);
    return TRUE;
  }
  // Without an authority every call is refused. Local pages skip the origin question, which
  // concerns only pages served from elsewhere.
  if (!cfg.authority || (!site.local && cfg.origin_trusted && !cfg.origin_trusted(site.origin))) {
    reply.reject(refusal);
    return TRUE;
  }
  if (auto denied = cfg.authority->check(site, family, command)) {
    // A name that no permission knows is no command at all, whoever calls it.
    if (!cfg.authority->knows(family, command))
      reply.reject("Command " + config::PermissionAuthority::command_display_name(family, command) + " not found");
    else
      reply.reject(*denied);
    return TRUE;
  }
  // With exceptions turned off, bad JSON gives a discarded value. Valid JSON such as a number or a
  // list is rejected too, as handlers expect named arguments.
  nlohmann::json args = nlohmann::json::parse(args_text, nullptr, false);
  if (args.is_discarded() || !args.is_object()) {
    reply.reject("invalid args for command " + command + ": expected an object");
    return TRUE;
  }
  if (family != config::kAppAclFamily) {
    run_framework_command(*state, family, command, args, reply);
    return TRUE;
  }
  // If a handler answers and still returns false, this reject has no effect, since the first
  // answer counts.
  if (!cfg.handler || !cfg.handler(BridgeCall{command, std::move(args), page_url}, reply))
    reply.reject("Command " + command + " not found");
  return TRUE;
}

// Clears at commit, not at the start of the load, because the old page is still shown until then
// and may still be listening.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<BridgeState*>(data)->listeners.clear();
}

void add_script(WebKitUserContentManager* ucm, const char* source, const char* world) {
  WebKitUserScript* script =
      world != nullptr
          ? webkit_user_script_new_for_world(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr, nullptr)
          : webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
}

}  // namespace

// Call once per view: setting the key again would free the earlier state while the signal handlers
// still point to it.
void attach_page_bridge(WebKitWebView* view, PageBridgeConfig config) {
  auto* state = new BridgeState{std::move(config), view, {}};
  g_object_set_data_full(G_OBJECT(view), kStateKey, state,
                         [](gpointer p) { delete static_cast<BridgeState*>(p); });
  WebKitUserContentManager* ucm = webkit_web_view_get_user_content_manager(view);
  g_signal_connect(ucm, (std::string("script-message-with-reply-received::") + kBridgeHandler).c_str(),
                   G_CALLBACK(on_message), state);
  // Registered after the signal is connected, so no message can arrive before there is a callback
  // for it.
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kBridgeHandler, kBridgeWorld);
  add_script(ucm, bridge_relay_script(), kBridgeWorld);
  add_script(ucm, bridge_api_script(), nullptr);
  for (const auto& s : plugin_scripts()) add_script(ucm, s.c_str(), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), state);
}

void emit_page_event(WebKitWebView* view, const std::string& event, const nlohmann::json& payload) {
  auto* state = static_cast<BridgeState*>(g_object_get_data(G_OBJECT(view), kStateKey));
  if (state == nullptr) return;
  const auto it = state->listeners.find(event);
  if (it == state->listeners.end() || it->second.empty()) return;
  // Encoded twice: the inner dump makes the JSON text, the outer one turns that text into a quoted
  // JavaScript string. Event "x" with payload 1 travels as "{\"event\":\"x\",\"payload\":1}", and
  // the script receives it as one string.
  const std::string detail = nlohmann::json{{"event", event}, {"payload", payload}}.dump();
  const std::string script =
      "window.dispatchEvent(new CustomEvent('pelikord:event', { detail: " + nlohmann::json(detail).dump() + " }));";
  webkit_web_view_evaluate_javascript(view, script.c_str(), -1, kBridgeWorld, nullptr, nullptr, nullptr, nullptr);
}

namespace {

// Starts moving the window with the pointer where it is now (a press on a drag region of the page).
void begin_move_drag(GtkWindow* window) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) return;
  // The position is in root window coordinates, which is what the move drag expects along with the
  // pressed button, here 1.
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(window, 1, x, y, GDK_CURRENT_TIME);
}

void toggle_maximized(GtkWindow* window) {
  if (gtk_window_is_maximized(window)) gtk_window_unmaximize(window);
  else gtk_window_maximize(window);
}

}  // namespace

void attach_page_bridge(MainWindow& window, PageBridgeConfig config) {
  WebKitWebView* view = web_view_of(window);
  GtkWindow* top = gtk_window_of(window);
  if (view == nullptr) return;
  // The default callbacks keep the plain window pointer, so the window must outlive the bridge.
  // Callbacks already in the config are left alone.
  if (!config.start_dragging && top != nullptr) config.start_dragging = [top] { begin_move_drag(top); };
  if (!config.toggle_maximize && top != nullptr) config.toggle_maximize = [top] { toggle_maximized(top); };
  attach_page_bridge(view, std::move(config));
}

}  // namespace pk::desktop
