// Core: the one record of shared application state, built by the setup step and shared by reference
// counting (the framework's managed state, the handlers and every long-running thread hold a share).
// It is never replaced or torn down while the process runs and holds no logic of its own: plain
// fields, each mutable one behind a lock of its own, and the run state that orders start-up and
// shut-down.
//
// Core is the shell's record: it holds shares of the records of the layers below it (the desktop
// objects, the back end, the resource monitor, the update state) and the shell's own runtime
// state, each group in a record declared by the file that owns it (the notices', the tray status
// loop's, the menus'). Those records are only declared here so that a change to one of them
// rebuilds only its users; no toolkit type appears in it. The back end and the updater never see
// Core: they take their own records.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/data_layout.h"
#include "core/guarded.h"
#include "core/log.h"
#include "core/prefs.h"
#include "backend/run_state.h"

namespace pk::desktop {
class Application;     // the running application: windows, menus, tray, events, restart and exit
class MainWindow;      // the window `main` with its web view
class MenuBar;         // the main window's menu bar
class Notifier;        // desktop notifications
class LauncherBadge;   // the count on the program's launcher entry
class MessageDialogs;  // the program's message dialogs
}
namespace pk::backend {
struct Backend;          // the back-end record: paths, tokens, components, relay, proxy, children, port
struct ResourceMonitor;  // the latest resource figures and what the next sample needs
}  // namespace pk::backend
namespace pk::shell {
struct NoticeState;      // shell/notices.h: the held notices, the last one's target, the test notice
struct TrayStatusState;  // shell/tray_status.h: the last status, the estimate's points, the holiday icon
struct MenuSlots;        // shell/menu.h: the menu bar and the tray once built
}  // namespace pk::shell
namespace pk::updates {
struct UpdateState;  // the update life cycle: pending release, progress, status, installer, flags
}
namespace pk::config {
class PermissionAuthority;  // the grants of the page bridge
}

namespace pk::shell {

// How the window may reach the back end at its address (shell/window.h, follow_port_move and its
// kin): whether serve is known to answer on the port now, and the page to open once it answers
// again.
struct BackendReach {
  bool answering = false;
  std::uint64_t losses = 0;  // counts each loss of the answer: serve ended, the port moved
  bool watching = false;     // a thread waits for serve to answer
  std::optional<std::string> reopen;  // the route to open then
  // The page failed while serve answered: it is opened again only once serve was seen not
  // answering, so a page that fails for its own reasons is not asked for over and over.
  bool reopen_after_absence = false;
};

// What the setup step hands to Core when it builds it.
struct CoreParts {
  desktop::Application* app = nullptr;  // the running application, which run_app keeps to the end
  std::shared_ptr<desktop::MainWindow> main_window;
  DataLayout layout;  // the settled data directory's
  SharedLog log;      // the run's log
  std::shared_ptr<backend::Backend> backend;
  PrefsStore prefs_store;
  std::shared_ptr<backend::ResourceMonitor> monitor;  // from new_resource_monitor
  std::shared_ptr<updates::UpdateState> update_state;
  std::shared_ptr<desktop::Notifier> notifier;  // made at process start
  std::shared_ptr<desktop::LauncherBadge> launcher_badge;  // made at process start
  std::shared_ptr<desktop::MessageDialogs> message_dialogs;  // made at process start
  std::shared_ptr<config::PermissionAuthority> bridge_authority;  // the page bridge's grants
  std::optional<std::string> pending_route;  // initial_route: a deep link or the route left by a restart
  bool isolated = false;                     // the data-directory override is set
  bool window_shown = false;                 // the setup step showed the window (not started hidden)
  bool glass = false;                        // the glass look is on (decided at start, kept by the window)
};

struct Core {
  explicit Core(CoreParts parts);
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // The running application with its task pools. run_app owns it and never lets it go while the
  // process runs, so every thread and task that holds a share of Core may use it to the end. Null
  // only in tests that need none.
  desktop::Application* const app;
  // The window `main`; its operations may be called from any thread. Null only in tests that
  // need no window.
  const std::shared_ptr<desktop::MainWindow> main_window;
  // The files and folders of the data directory: every path into it comes from here (the back-end
  // record holds a copy of the same layout).
  const DataLayout layout;
  // The one log of the run, desktop.log of the layout; the back-end record holds another share.
  // Null only in tests that need none.
  const SharedLog log;
  const std::shared_ptr<backend::Backend> backend;
  PrefsStore prefs_store;
  const std::shared_ptr<backend::ResourceMonitor> monitor;
  const std::shared_ptr<updates::UpdateState> update_state;
  // Shows the notices and reports clicks on them. Null only in tests that need none.
  const std::shared_ptr<desktop::Notifier> notifier;
  // Keeps the count of items awaiting the user on the launcher entry. Null only in tests that
  // need none.
  const std::shared_ptr<desktop::LauncherBadge> launcher_badge;
  // Shows the program's message dialogs (the Help menu's update check). Null only in tests that
  // need none.
  const std::shared_ptr<desktop::MessageDialogs> message_dialogs;
  // The page bridge's grants; the back end's origin is granted as it moves. Null only in tests
  // that need none.
  const std::shared_ptr<config::PermissionAuthority> bridge_authority;
  // How the window may reach the back end.
  Guarded<BackendReach> backend_reach;
  // Where the run stands: the first page, the migration, the quit (backend/run_state.h).
  backend::RunState run;
  // The shell's runtime state, each record kept by the file that declares it.
  const std::unique_ptr<NoticeState> notices;
  const std::unique_ptr<TrayStatusState> tray_status;
  const std::unique_ptr<MenuSlots> menus;
  // The data-directory override is set: an isolated run.
  const bool isolated;
  // The glass look: decided once at start, off for good when the window could not apply it.
  const bool glass;
};

using SharedCore = std::shared_ptr<Core>;

// A weak share of Core for the handlers made before it exists (the main window's, the page
// bridge's, the second launch's, the run events'): empty until the setup step binds it, and it
// never keeps Core alive.
class CoreLink {
 public:
  void bind(const SharedCore& core) { core_.set(core); }
  // Core, or null before it is bound (or once it is gone).
  SharedCore lock() const { return core_.get().lock(); }

 private:
  Guarded<std::weak_ptr<Core>> core_;
};
using SharedCoreLink = std::shared_ptr<CoreLink>;

}  // namespace pk::shell
