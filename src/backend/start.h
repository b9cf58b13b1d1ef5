// The one-time start of the back end, run by the setup step on a thread of its own once Core, the
// main window (on the start page) and the tray exist.
//
// In order: the model-server supervisor; worker.stop removed; the database migrated when the
// migrations changed (with the run state migrating, progress on the start page); only after a
// successful migration the supervisors of `serve` and `worker`; the wait for the back end's port,
// with the retry button on the start page when it stays silent; lastSeenVersion; the first page
// (the what's-new page after an upgrade, else the pending route or "/"), the back end ready; the
// lifecycle-event and notification threads; in an isolated run the menu dump and the self-test
// script. The start page hears of every stage through its hooks (backend/start_page.h).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backend/backend.h"
#include "backend/commands.h"
#include "core/prefs.h"
#include "backend/run_state.h"

namespace pk::desktop {
class MainWindow;
}

namespace pk::backend {

// What the start calls of the parts of the shell that are built around it; an empty one is
// skipped.
struct StartHooks {
  // The quit request (the tray's and the menu's quit), called when a quit was asked for while
  // the database was being migrated.
  std::function<void()> request_quit;
  // Opens an in-app route in the main window after the page's leave hook, and shows the window.
  std::function<void(const std::string& route)> open_page;
  // Serve answers on the back end's port, as the wait for it found: called before the first page
  // is opened (the shell opens the back end's origin to the window).
  std::function<void()> backend_answers;
  // Sets the status line of the tray. The text comes untranslated, in Russian as written; the hook
  // keeps it as the line's source, which translates it at each drawing, so the line is in the
  // current UI language and is drawn again in the new one after a language change.
  std::function<void(const std::string&)> set_tray_status;
  // The notification poller's body, run on a thread of its own once the first page is open.
  std::function<void()> notification_loop;
  // Isolated run only: writes the application menu and the tray menu to the log, then the line
  // "tray icon: <fingerprint>".
  std::function<void()> dump_menus;
  // The tray status loop the lifecycle thread starts (the shell's run_tray_status_loop); empty:
  // none.
  StatusLoop status_loop;
};

// The start's input, handed over by the setup step and owned by the start thread.
struct BackendStart {
  std::filesystem::path crash_flag;  // crash.flag in the data directory, for the lifecycle thread
  std::shared_ptr<Backend> backend;
  std::shared_ptr<desktop::MainWindow> window;  // the main window; null in tests that need none
  std::shared_ptr<backend::RunState> run;          // where the run stands: the migration, the switch, the retry
  std::shared_ptr<PrefsStore> prefs;             // the preferences, for lastSeenVersion
  bool isolated = false;                         // the data-directory override is set
  bool no_database_yet = false;                  // pelikord.sqlite was missing when the setup step looked
  bool start_hidden = false;                     // started with --hidden and the window was left hidden
  StartHooks hooks;
};

// The first in-app route after the running version `running` has replaced the stored one: the
// what's-new page, or nothing. Nothing stored: "/app/whats-new" unless there is no database yet;
// the same version: nothing; an older one: "/app/whats-new?from=<stored, percent-encoded>"; a
// newer one (a downgrade): nothing.
std::optional<std::string> whats_new_route(const std::optional<std::string>& stored, std::string_view running,
                                           bool no_database_yet);

// Runs the start sequence on the calling thread and returns when it ends: after the first page
// is open and its threads are started (in an isolated run also after the self-test script), after
// a failed migration (error on the start page, no `serve` or `worker` started), after a quit asked
// for during the migration, or when the back end is stopped while the start page offers the
// retry. Every thread it starts is detached, except the migration's progress thread. A retry asked
// for on the start page ends the tree of a `serve` that runs without answering, so its supervisor
// starts it again at once.
void start_backend(BackendStart start);

}  // namespace pk::backend
