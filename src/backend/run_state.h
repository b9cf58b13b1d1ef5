// RunState: where this run stands between the start and the exit, behind one lock, with one method
// per step of the start and quit protocol. Each method decides under the lock and returns what the
// caller must do; the caller acts after it returns (navigates, shows, quits), so no window call or
// thread start happens with the lock held.
//
// The start:  starting ──begin_switch──▶ switching ──end_switch──▶ ready
//   A route offered while starting or switching is kept (the latest one wins); the first page is
//   the route kept when the switch begins. A route offered during the switch is handed back by
//   end_switch instead of ending it, and the start sequence opens it and asks again, so every
//   page the start opens is asked for before the state is ready. Once ready, a route is opened by
//   whoever offered it, after all of the start's pages: the latest route wins.
// The quit:   a quit asked for while the database is migrated waits for the migration's end;
//   exactly one caller starts the quit; the exit is allowed once its work is done.
// The exit:   one decision per process: the first quit or restart to start wins, every later one
//   is told that the exit is already decided.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace pk::backend {

enum class QuitStep {
  deferred,  // a migration runs: the quit is remembered and end_migration says so
  start,     // this caller runs the quit
  already,   // a quit has started before: nothing to do
};

class RunState {
 public:
  // pending_route: a deep link or the page left by a restart; window_shown: the setup step showed
  // the window (it was not started hidden).
  explicit RunState(std::optional<std::string> pending_route = std::nullopt, bool window_shown = false);
  RunState(const RunState&) = delete;
  RunState& operator=(const RunState&) = delete;

  // An in-app route asked for (menu, deep link, notice). True: the back end's pages are shown,
  // open it now. False: it replaces the kept route and is opened by the start sequence.
  [[nodiscard]] bool offer_route(std::string route);
  // The start sequence's switch to the back end's pages begins: takes the kept route (nothing when
  // none was offered). With keep_pending the kept route stays for later (the what's-new page is
  // shown first) and nothing is taken.
  [[nodiscard]] std::optional<std::string> begin_switch(bool keep_pending = false);
  // The pages asked for so far are on their way. A route offered during the switch: it is handed
  // back, to be opened now, and the switch goes on (ask again after opening it). Nothing: the back
  // end is ready.
  [[nodiscard]] std::optional<std::string> end_switch();
  bool backend_ready() const;
  // The route kept for the start sequence.
  std::optional<std::string> pending_route() const;

  // The window was shown at least once in this run.
  void mark_window_shown();
  bool window_shown() const;

  // The database step of the back-end start.
  void begin_migration();
  // The migration has ended: true when a quit was asked for during it (the caller quits now).
  [[nodiscard]] bool end_migration();
  bool migrating() const;
  // Waits until the migration has ended or the time has passed, whichever comes first: true
  // while it still runs.
  [[nodiscard]] bool still_migrating_after(std::chrono::milliseconds wait) const;

  // A quit is asked for (tray, menu, desktop, the end of a migration). Already when a quit or a
  // restart has started before.
  [[nodiscard]] QuitStep begin_quit();
  // A restart is asked for: true when this caller runs it, false when a quit or a restart has
  // started before (nothing to do).
  [[nodiscard]] bool begin_restart();
  // The process is to end after an installer started: true when this caller ends it, false when a
  // quit or a restart has started before (that one ends the process).
  [[nodiscard]] bool begin_exit();
  // A restart has started (begin_restart said so once).
  bool restart_started() const;
  // A quit, a restart or the exit after an installer has started: the exit is decided (for tests).
  bool quit_started() const;
  // The quit sequence has done its work: the event loop may end.
  void allow_exit();
  bool exit_allowed() const;

  // The start page's retry button: recorded, and taken once by the start sequence.
  void request_retry();
  [[nodiscard]] bool take_retry();

 private:
  enum class Phase { starting, switching, ready };

  mutable std::mutex mutex_;
  mutable std::condition_variable migration_ended_;
  Phase phase_ = Phase::starting;
  std::optional<std::string> pending_route_;
  bool offered_during_switch_ = false;
  bool window_shown_ = false;
  bool migrating_ = false;
  bool quit_after_migration_ = false;
  bool quit_started_ = false;  // a quit or a restart has started: the exit is decided
  bool restart_started_ = false;
  bool exit_allowed_ = false;
  bool retry_requested_ = false;
};

}  // namespace pk::backend
