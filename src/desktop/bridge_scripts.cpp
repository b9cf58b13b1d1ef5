/*
 * Builds the JavaScript that gives a page its window.pelikord object and carries its calls to the
 * native message handler. A call gets a number, travels as a pelikord:call event to the relay and
 * on to the handler, and comes back as a pelikord:reply event with the same number, which settles
 * the waiting promise. A pelikord:event event goes to the listeners registered for its name. The
 * API script has to run before the plugin scripts, which add their objects to window.pelikord and
 * return at once without it.
 */
#include "desktop/bridge_scripts.h"

namespace pk::desktop {

// Calls and replies cross between the page's world and the isolated world as DOM events on the
// window whose detail is a JSON text, so that no object of one world is handed to the other.

const char* bridge_relay_script() {
  // The script installs nothing when the handler is absent; the name pelikordBridge is written out
  // here and has to match kBridgeHandler. Args are turned back into JSON text, so the handler gets
  // a string, "{}" when the call had none. A call without a numeric id is dropped, since no reply
  // could be matched to it.
  return R"JS((() => {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.pelikordBridge;
  if (!handler) return;
  const answer = (id, ok, value, error) => window.dispatchEvent(new CustomEvent('pelikord:reply', {
    detail: JSON.stringify({ id, ok, value, error })
  }));
  window.addEventListener('pelikord:call', (e) => {
    if (typeof e.detail !== 'string') return;
    let m;
    try { m = JSON.parse(e.detail); } catch (_) { return; }
    if (!m || typeof m.id !== 'number') return;
    let args;
    try { args = JSON.stringify(m.args === undefined ? {} : m.args); } catch (err) { answer(m.id, false, undefined, String(err)); return; }
    handler.postMessage({ command: String(m.command), args, href: String(location.href) }).then(
      (v) => answer(m.id, true, v),
      (err) => answer(m.id, false, undefined, err && err.message !== undefined ? String(err.message) : String(err)));
  });
})();)JS";
}

const char* bridge_api_script() {
  // One counter numbers both calls and listeners: on a fresh page listen takes 1 and its own
  // invoke takes 2. A reply with an unknown id is ignored, so a second reply to the same call has
  // no effect. The value of a good reply is itself JSON text, and the promise resolves to null
  // when it does not parse. window.pelikord cannot be replaced, but its object stays extensible,
  // which the plugin scripts need.
  return R"JS((() => {
  if (window.pelikord) return;
  let next = 1;
  const pending = new Map();
  const handlers = new Map();
  window.addEventListener('pelikord:reply', (e) => {
    if (typeof e.detail !== 'string') return;
    let m;
    try { m = JSON.parse(e.detail); } catch (_) { return; }
    const p = pending.get(m.id);
    if (!p) return;
    pending.delete(m.id);
    if (m.ok) {
      let v = null;
      try { v = JSON.parse(m.value); } catch (_) { v = null; }
      p.resolve(v);
    } else {
      p.reject(String(m.error));
    }
  });
  window.addEventListener('pelikord:event', (e) => {
    if (typeof e.detail !== 'string') return;
    let m;
    try { m = JSON.parse(e.detail); } catch (_) { return; }
    for (const [id, h] of handlers) {
      if (h.event !== m.event) continue;
      try { h.fn(m.payload); } catch (err) { console.error(err); }
    }
  });
  const invoke = (command, args) => new Promise((resolve, reject) => {
    const id = next++;
    let detail;
    try { detail = JSON.stringify({ id, command: String(command), args: args === undefined ? {} : args }); }
    catch (err) { reject(String(err)); return; }
    pending.set(id, { resolve, reject });
    window.dispatchEvent(new CustomEvent('pelikord:call', { detail }));
  });
  const unlisten = async (event, id) => {
    handlers.delete(id);
    await invoke('core:event|unlisten', { event: String(event), eventId: id });
  };
  const listen = async (event, fn) => {
    if (typeof fn !== 'function') throw 'listen needs a handler function';
    const id = next++;
    await invoke('core:event|listen', { event: String(event), handler: id });
    handlers.set(id, { event: String(event), fn });
    return () => unlisten(event, id);
  };
  const api = {
    invoke,
    listen,
    unlisten,
    emit: (event, payload) => invoke('core:event|emit', { event: String(event), payload }),
    window: {
      startDragging: () => invoke('core:window|start_dragging'),
      toggleMaximize: () => invoke('core:window|internal_toggle_maximize'),
    },
  };
  Object.defineProperty(window, 'pelikord', { value: api, writable: false, configurable: false, enumerable: true });
})();)JS";
}

std::vector<std::string> plugin_scripts() {
  // Each plugin object forwards to its family's commands; what a page may call is decided by the
  // grants, not by these objects.
  const char* kPlugins[][2] = {
      {"autostart", "enable:'enable',disable:'disable',isEnabled:'is_enabled'"},
      {"dialog", "open:'open',save:'save',message:'message',ask:'ask',confirm:'confirm'"},
      {"notification",
       "sendNotification:'notify',isPermissionGranted:'is_permission_granted',requestPermission:'request_permission'"},
      {"updater", "check:'check',download:'download',install:'install',downloadAndInstall:'download_and_install'"},
      {"window-state", "saveWindowState:'save_window_state',restoreState:'restore_state',filename:'filename'"},
  };
  std::vector<std::string> out;
  for (const auto& p : kPlugins) {
    std::string family = p[0];
    // Only the property is camel case, the command keeps the hyphen:
    // windowState.saveWindowState(x) invokes 'window-state|save_window_state' with { options: x }.
    std::string property = family == "window-state" ? "windowState" : family;
    // A property that already exists is left as it is, so running a script twice changes nothing.
    out.push_back("(() => {\n  const p = window.pelikord;\n  if (!p || p['" + property +
                  "']) return;\n  const names = {" + p[1] +
                  "};\n  const o = {};\n  for (const [method, command] of Object.entries(names))\n"
                  "    o[method] = (options) => p.invoke('" +
                  family + "|' + command, options === undefined ? {} : { options });\n  p['" + property +
                  "'] = Object.freeze(o);\n})();");
  }
  return out;
}

}  // namespace pk::desktop
