/*
 * Holds the phase, the kept route and the exit flags of one run behind a single mutex, so a check
 * and the write that depends on it are one step for racing threads. The start sequence calls
 * begin_switch, then end_switch until it returns nothing. begin_quit, begin_restart and begin_exit
 * compete for quit_started_, which is never reset.
 */
#include "backend/run_state.h"

namespace pk::backend {

RunState::RunState(std::optional<std::string> pending_route, bool window_shown)
    : pending_route_(std::move(pending_route)), window_shown_(window_shown) {}

bool RunState::offer_route(std::string route) {
  std::lock_guard lock(mutex_);
  if (phase_ == Phase::ready) return true;
  pending_route_ = std::move(route);
  // Tells a new offer from a route that begin_switch left in place with keep_pending; end_switch
  // hands back only the former.
  if (phase_ == Phase::switching) offered_during_switch_ = true;
  return false;
}

std::optional<std::string> RunState::begin_switch(bool keep_pending) {
  std::lock_guard lock(mutex_);
  phase_ = Phase::switching;
  offered_during_switch_ = false;
  if (keep_pending) return std::nullopt;
  return std::exchange(pending_route_, std::nullopt);
}

std::optional<std::string> RunState::end_switch() {
  std::lock_guard lock(mutex_);
  // Clearing the flag lets the next call end the switch. With "/b" offered during it, the calls
  // return "/b", then nothing.
  if (phase_ == Phase::switching && std::exchange(offered_during_switch_, false))
    return std::exchange(pending_route_, std::nullopt);
  phase_ = Phase::ready;
  return std::nullopt;
}

bool RunState::backend_ready() const {
  std::lock_guard lock(mutex_);
  return phase_ == Phase::ready;
}

std::optional<std::string> RunState::pending_route() const {
  std::lock_guard lock(mutex_);
  return pending_route_;
}

void RunState::mark_window_shown() {
  std::lock_guard lock(mutex_);
  window_shown_ = true;
}

bool RunState::window_shown() const {
  std::lock_guard lock(mutex_);
  return window_shown_;
}

void RunState::begin_migration() {
  std::lock_guard lock(mutex_);
  migrating_ = true;
}

bool RunState::end_migration() {
  bool quit = false;
  {
    std::lock_guard lock(mutex_);
    migrating_ = false;
    quit = std::exchange(quit_after_migration_, false);
  }
  migration_ended_.notify_all();
  return quit;
}

bool RunState::migrating() const {
  std::lock_guard lock(mutex_);
  return migrating_;
}

bool RunState::still_migrating_after(std::chrono::milliseconds wait) const {
  std::unique_lock lock(mutex_);
  // The predicate covers spurious wakeups and a migration that ended before the wait.
  return !migration_ended_.wait_for(lock, wait, [this] { return !migrating_; });
}

QuitStep RunState::begin_quit() {
  std::lock_guard lock(mutex_);
  // Tested before migrating_, so a quit already started is not deferred and run again.
  if (quit_started_) return QuitStep::already;
  if (migrating_) {
    quit_after_migration_ = true;
    return QuitStep::deferred;
  }
  quit_started_ = true;
  return QuitStep::start;
}

bool RunState::begin_restart() {
  std::lock_guard lock(mutex_);
  // A running migration does not hold a restart back; a quit deferred earlier then gets already.
  if (quit_started_) return false;
  quit_started_ = true;
  restart_started_ = true;
  return true;
}

bool RunState::begin_exit() {
  std::lock_guard lock(mutex_);
  return !std::exchange(quit_started_, true);
}

bool RunState::restart_started() const {
  std::lock_guard lock(mutex_);
  return restart_started_;
}

bool RunState::quit_started() const {
  std::lock_guard lock(mutex_);
  return quit_started_;
}

void RunState::allow_exit() {
  std::lock_guard lock(mutex_);
  exit_allowed_ = true;
}

bool RunState::exit_allowed() const {
  std::lock_guard lock(mutex_);
  return exit_allowed_;
}

void RunState::request_retry() {
  std::lock_guard lock(mutex_);
  retry_requested_ = true;
}

bool RunState::take_retry() {
  std::lock_guard lock(mutex_);
  // Several requests before one take count as one.
  return std::exchange(retry_requested_, false);
}

}  // namespace pk::backend
