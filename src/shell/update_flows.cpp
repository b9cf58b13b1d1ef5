/*
 * Connects the update code to the shell by filling its context structs with callbacks for logging,
 * offering, stopping the back end, restarting and exiting. A check from the menu, the nightly loop
 * and the install at quit all work on the one update state in the core. The install context
 * contains a check context, and the nightly one calls this code's own check and install. The
 * callbacks hold the shared core, so they stay valid on other threads.
 */
#include "shell/update_flows.h"

#include "backend/backend.h"
#include "backend/commands.h"
#include "backend/status.h"
#include "backend/stop.h"
#include "config/identity.h"
#include "core/i18n.h"
#include "core/panic.h"
#include "core/thread.h"
#include "core/time_util.h"
#include "platform/shutdown_watch.h"
#include "shell/update_effects.h"
#include "shell/tray.h"
#include "shell/tray_status.h"
#include "shell/update_offer.h"
#include "shell/window.h"
#include "updates/update_state.h"

namespace pk::shell {

namespace {

std::function<void(std::string_view)> core_log(const SharedCore& core) {
  return [core](std::string_view line) { log_update(*core, line); };
}

}  // namespace

// A found update does not reach the tray through the return value but through the offer callback,
// which the update code calls.
updates::CheckContext check_context(const SharedCore& core, const updates::UpdateClock& clock) {
  return updates::CheckContext{
      .now = unix_now, .log = core_log(core), .offer = [core, clock] { offer_update(core, clock); }};
}

std::expected<updates::UpdateStatus, std::string> run_update_check(const SharedCore& core,
                                                                   const updates::UpdateClock& clock) {
  return updates::run_update_check(*core->update_state, check_context(core, clock));
}

// The order matters. A build without an update server is told apart first, or it would get the
// advice about the internet connection. Only after both failures is the result read. No refusal
// means either that the version is current or that the update can be opened, so the caller still
// has to look at available.
std::optional<std::string> check_refusal(const updates::UpdateState& state,
                                         const std::expected<updates::UpdateStatus, std::string>& checked) {
  if (!checked && checked.error() == updates::kNoUpdateServer)
    return translate("Эта сборка Pelikord не проверяет обновления.");
  if (!checked) return translate("Не получилось проверить обновления. Проверьте подключение к интернету.");
  if (checked->available && updates::pending_installer_rejected(state)) return translate(updates::kUnverifiedText);
  return std::nullopt;
}

void check_updates_from_menu(const SharedCore& core, desktop::MessageDialogs& dialogs) {
  const auto checked = run_update_check(core);
  const std::string title = translate("Обновления Pelikord");
  // The raw error goes to the log only; the dialog shows a translated sentence.
  if (!checked) log_update(*core, "update: " + checked.error());
  // Asked before available, because an update whose installer was rejected is still available and
  // would otherwise open its page.
  if (auto refusal = check_refusal(*core->update_state, checked)) {
    dialogs.show_message(title, *refusal);
  } else if (checked->available) {
    open_route(*core, core->main_window.get(), "/app/update");
  } else {
    dialogs.show_message(title, translate_with("У вас последняя версия — Pelikord {v}.", {{"v", config::kVersion}}));
  }
}

updates::InstallContext install_context(const SharedCore& core, const updates::UpdateClock& clock) {
  // The prefs pointer leads into the core and does not own it; the copies of the shared core in
  // the callbacks keep it alive as long as the context exists.
  return updates::InstallContext{
      .check = check_context(core, clock),
      .prefs = &core->prefs_store,
      .log = core_log(core),
      .report = [core](nlohmann::json payload) { report_update_event(*core, std::move(payload)); },
      .show_tray_progress = [core](std::string_view text) { set_tray_update_progress(*core, text); },
      .show_tray_offer = [core](const std::optional<std::string>& version) { set_tray_update_offer(*core, version); },
      .settle_events = [core] { backend::wait_for_backend_events(*core->backend); },
      .stop_backend = [core] { backend::stop_backend(*core->backend); },
      .restart = [core] { restart_application(*core); },
      .exit_after_install = [core] { exit_after_install(*core); },
  };
}

std::expected<void, std::string> install_update(const SharedCore& core, const updates::UpdateClock& clock) {
  return updates::download_and_install_update(*core->update_state, install_context(core, clock));
}

// Before the first status has come the pointer is null and the answer is no, so an unknown state
// never counts as idle.
bool backend_idle_for_install(const Core& core) {
  const std::shared_ptr<const backend::Status> status = core.tray_status->last_status.get();
  return status && backend::idle_for_night_install(*status);
}

updates::NightlyContext nightly_context(const SharedCore& core, const updates::UpdateClock& clock) {
  // The wake pointer belongs to the back end, which must outlive the loop. A missing main window
  // counts as not visible, so it does not hold up an install.
  return updates::NightlyContext{
      .clock = clock,
      .prefs = &core->prefs_store,
      .running_version = config::kVersion,
      .hint_file = core->layout.update_hint(),
      .shutting_down = [core] { return core->backend->shutting_down.load(); },
      .wake = &core->backend->wake,
      .system_shutting_down = platform::system_shutting_down,
      .backend_idle = [core] { return backend_idle_for_install(*core); },
      .window_visible = [core] { return core->main_window && core->main_window->is_visible(); },
      .check = [core, clock] { return run_update_check(core, clock); },
      .install = [core, clock] { return install_update(core, clock); },
      .log = core_log(core),
  };
}

void start_nightly_update_thread(const SharedCore& core) {
  // Nobody joins this thread. Its closure owns a share of the core, and the context is built
  // inside the thread and lives until the loop returns.
  spawn_thread("nightly-update", [core] {
    updates::nightly_update_loop(*core->update_state, nightly_context(core, updates::system_update_clock()));
  }).detach();
}

void install_at_quit(const SharedCore& core) {
  // A core can be without an update state, and then a quit has nothing to install.
  if (!core->update_state) return;
  updates::install_at_quit(*core->update_state,
                           updates::QuitInstallContext{.prefs = &core->prefs_store,
                                                       .system_shutting_down = platform::system_shutting_down,
                                                       .stop_backend = [core] { backend::stop_backend(*core->backend); },
                                                       .log = core_log(core)});
}

}  // namespace pk::shell
