// The tray item's own registration with the desktop's status-notifier watcher, for the case the
// tray library leaves out. The library watches for the watcher's name and gets its own session-bus
// connection at the same time; when the watcher already runs and the name's answer comes first,
// the library builds nothing on the connection it does not have yet, and its item is never
// registered (nor does it fall back to an XEmbed icon) for the rest of the process. make_tray
// looks a while after a watcher appears (at the start, or again after a panel restarted) and, when
// the library is still not connected, registers the item itself. Main thread; toolkit code and its
// tests only.
#pragma once

#include <functional>
#include <string>

#include "desktop/system_tray.h"

namespace pk::desktop {

// The object path of the status-notifier item of a tray make_tray made; empty for any other Tray.
std::string tray_item_path(const Tray& tray);

// Asks the watcher on the session bus to take the item at `path` of this process's connection.
// `done` runs on the main thread with whether the watcher took it (false when none runs).
void register_tray_item(const std::string& path, std::function<void(bool registered)> done);

// The same for the item of a tray make_tray made, which then counts as shown (Tray::shown) while
// that watcher runs: when it goes, the registration goes with it. For any other Tray `done` gets
// false at once.
void register_tray_item(Tray& tray, std::function<void(bool registered)> done);

}  // namespace pk::desktop
