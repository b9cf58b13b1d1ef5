// The page bridge: how the pages of the main window call the shell's commands and hear its events.
//
// Every page in the top frame gets one global object:
//   await window.pelikord.invoke('set_pref', {key: 'theme', value: 'dark'})  → the JSON result,
//       or a rejection with the error text as a plain string;
//   const unlisten = await window.pelikord.listen('update-available', (payload) => …);
//   window.pelikord.window.startDragging(); window.pelikord.window.toggleMaximize();
// and one small object per plugin (autostart, dialog, notification, updater, windowState) whose
// calls go through the same check.
//
// The message handler lives in an isolated script world injected into the top frame only: page
// scripts and frames of other origins cannot reach it, and the page's origin is not taken from the
// page but from the URL the main frame shows at the moment of the call. Every call is checked
// against the permission authority before it reaches a handler; a refused call rejects with the
// authority's text. Pop-up windows never get the bridge (no other web view is ever attached).
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "config/permissions.h"

typedef struct _WebKitWebView WebKitWebView;

namespace pk::desktop {

// The answer to one call. Exactly one of resolve and reject takes effect; later ones are ignored.
// Callable from any thread (the answer is carried to the main thread). A reply dropped without an
// answer rejects the call, so a page never waits for ever.
class BridgeReply {
 public:
  // Where the answer goes: the calling page's promise (the bridge's own), or a test's record.
  struct State {
    virtual ~State() = default;
    // Carries the answer: ok with a JSON text, or an error text. Called at most once.
    virtual void send(bool ok, std::string text) = 0;
    std::atomic<bool> answered{false};
  };
  explicit BridgeReply(std::shared_ptr<State> state) : state_(std::move(state)) {}
  void resolve(const nlohmann::json& value) const;
  // The same with a value already written as JSON text (a record whose members keep their
  // declared order); the text must be valid JSON.
  void resolve_json_text(std::string json_text) const;
  void reject(const std::string& error_text) const;
  bool answered() const;

 private:
  std::shared_ptr<State> state_;
};

// One call of a shell command, after the permission check.
struct BridgeCall {
  std::string command;     // the command's name, such as "set_pref"
  nlohmann::json args;     // the named arguments (an object)
  std::string page_url;    // the URL of the calling page
};

// Runs a shell command; false when no command of that name exists (the call is then refused
// with "Command <name> not found"). The handler answers through the reply, now or later.
using CommandHandler = std::function<bool(const BridgeCall&, const BridgeReply&)>;

struct PageBridgeConfig {
  std::string window_label = "main";
  // The scheme and host of the embedded pages ("local" pages in the grants).
  std::string local_scheme;
  std::string local_host;
  std::shared_ptr<const config::PermissionAuthority> authority;
  // Asked at every call of a page that is not an embedded one, with its origin: false refuses the
  // call as the grants would (empty: every origin the grants name is trusted).
  std::function<bool(const std::string& origin)> origin_trusted;
  CommandHandler handler;
  // The two window operations the bridge grants besides the commands.
  std::function<void()> start_dragging;
  std::function<void()> toggle_maximize;
};

class MainWindow;

// Attaches the bridge to a web view (main thread, before the first page loads).
void attach_page_bridge(WebKitWebView* view, PageBridgeConfig config);
// The same for the main window's web view; window dragging and maximising act on that window
// unless the config names its own.
void attach_page_bridge(MainWindow& window, PageBridgeConfig config);

// Sends an event with a JSON payload to the listeners of the page shown now (main thread). Pages
// that did not listen get nothing.
// (MainWindow::emit_page_event does the same for the main window's view.)
void emit_page_event(WebKitWebView* view, const std::string& event, const nlohmann::json& payload);

// How the bridge sees a page: local (one of the embedded pages), or its serialized origin.
config::CallSite call_site_for(const std::string& window_label, const std::string& page_url,
                               const std::string& local_scheme, const std::string& local_host);

// "core:window|start_dragging" → family "core:window", command "start_dragging"; a name without
// '|' is one of the shell's own commands.
std::pair<std::string, std::string> split_command_name(const std::string& name);

}  // namespace pk::desktop
