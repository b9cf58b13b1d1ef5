// The scripts the page bridge injects into the top frame of every page.
#pragma once

#include <string>
#include <vector>

namespace pk::desktop {

// The name of the isolated script world that holds the message handler.
inline constexpr const char* kBridgeWorld = "pelikord-bridge";
// The name of the message handler (reachable only from that world).
inline constexpr const char* kBridgeHandler = "pelikordBridge";

// Runs in the isolated world: relays calls from the page to the handler and answers back.
const char* bridge_relay_script();

// Runs in the page's world: window.pelikord with invoke, listen, unlisten, emit and window.
const char* bridge_api_script();

// The plugins' global scripts in the order they are injected (run at login, dialogs,
// notifications, updater, window state); each adds one small object to window.pelikord.
std::vector<std::string> plugin_scripts();

}  // namespace pk::desktop
