/*
 * Turns the recorded update state into what the user, the pages and the back end get to see.
 * offer_update takes one snapshot of that state, sets or withdraws the tray entry, then sends the
 * page event, the notice and the pre-download from it. The notice passes through announce_offer,
 * which reads the state again and either gives it at once or leaves it to a waiting thread. The
 * stored update_notified keeps a version from being announced twice, while flags in UpdateState
 * limit the log line, the notice run and the waiting thread to one each.
 */
#include "shell/update_offer.h"

#include "backend/backend.h"
#include "core/i18n.h"
#include "core/panic.h"
#include "core/thread.h"
#include "desktop/toolkit.h"
#include "shell/notices.h"
#include "shell/tray.h"
#include "shell/update_effects.h"
#include "updates/predownload.h"
#include "updates/update_state.h"

namespace pk::shell {

namespace {

constexpr std::chrono::seconds kDeferralStep{15};
constexpr std::chrono::seconds kDeferralLimit{86400};

// The payload's title: the notes' own member, of whatever JSON type; null without one.
nlohmann::json notes_title(const nlohmann::json& notes) {
  // On JSON that is not an object, find gives end(), so notes that are a plain string or null
  // yield a null title.
  const auto it = notes.find("title");
  return it != notes.end() ? *it : nlohmann::json(nullptr);
}

}  // namespace

bool main_window_in_front(desktop::MainWindow* window) {
  if (window == nullptr) return false;
  // An empty optional equals neither true nor false, so an unknown answer fails either comparison;
  // writing !is_minimised() would test only whether there is an answer.
  return window->has_focus() == true && window->is_visible() && window->is_minimised() == false;
}

void offer_update(const SharedCore& core, const updates::UpdateClock& clock) {
  if (!core->update_state) return;
  updates::UpdateState& state = *core->update_state;
  const updates::UpdateStatus status = updates::update_status(state);
  // An installer that failed its signature check is not offered again until the manifest offers
  // another one.
  if (!status.available || status.skipped == status.available->version || updates::pending_installer_rejected(state)) {
    set_tray_update_offer(*core, std::nullopt);
    return;
  }
  const std::string version = status.available->version;
  const nlohmann::json& notes = status.available->notes;
  set_tray_update_offer(*core, version);

  const PrefsFile prefs = prefs_file_snapshot(core->prefs_store);
  // With automatic installation on, the exchange is not reached, so the flag stays unset and
  // turning the setting off later still gives the one log line and report.
  if (!prefs.prefs.updates_install && !state.offer_logged.exchange(true)) {
    log_update(*core, "update: предлагаю " + version);
    report_update_event(*core, {{"action", "shown"}, {"to_version", version}});
  }

  emit_update_available(*core, {{"notes", notes}, {"title", notes_title(notes)}, {"version", version}});

  // begin() comes last so that a run is claimed only when there is a notice to give; a claimed run
  // has to go through the again() loop below to end.
  if (prefs.prefs.notify_updates && prefs.update_notified != version && state.notice_runs.begin()) {
    // One notice in flight: offers made while it is given are looked at again once it is done.
    const auto announce = [core, clock] {
      do announce_offer(core, clock);
      while (core->update_state->notice_runs.again());
    };
    // The notifier waits for the notification server; the window must not wait with it.
    if (desktop::on_main_thread())
      spawn_thread("update-notice", announce).detach();
    else
      announce();
  }

  if (auto release = updates::take_predownload_turn(state, prefs.prefs.updates_install))
    start_predownload_thread(core, std::move(*release));
}

void announce_offer(const SharedCore& core, const updates::UpdateClock& clock) {
  updates::UpdateState& state = *core->update_state;
  // Read afresh, since this may run on another thread or as a repeat round, after the offer's own
  // snapshot has aged.
  const updates::UpdateStatus status = updates::update_status(state);
  if (!status.available || status.skipped == status.available->version || updates::pending_installer_rejected(state))
    return;
  const std::string& version = status.available->version;
  const PrefsFile prefs = prefs_file_snapshot(core->prefs_store);
  // This ends a repeat round: once the first has stored the version, fifty quick offers still give
  // one notice.
  if (!prefs.prefs.notify_updates || prefs.update_notified == version) return;
  const nlohmann::json title_value = notes_title(status.available->notes);
  // A title such as the number 7 becomes empty here, which selects the generic body.
  const std::string title = title_value.is_string() ? title_value.get<std::string>() : "";
  if (!main_window_in_front(core->main_window.get())) {
    notify_update_available(*core, version, title, clock);
    return;
  }
  // Whoever finds the flag false starts the thread; later offers leave the notice to it.
  if (state.deferral_pending.exchange(true)) return;
  log_update(*core, "update: окно впереди — уведомлю о " + version + ", когда уйдёт в фон");
  spawn_thread("update-notice", [version, title, core, clock] { deferred_update_notice(version, title, core, clock); })
      .detach();
}

void notify_update_available(Core& core, const std::string& version, const std::string& title,
                             const updates::UpdateClock& clock) {
  Notice notice{.kind = "update",
                .title = translate_with("Доступна Pelikord {v}", {{"v", version}}),
                .body = title.empty() ? translate("Посмотреть, что нового, и установить.") : title,
                .url = "/app/update"};
  const PrefsFile prefs = prefs_file_snapshot(core.prefs_store);
  if (!prefs.notify_consent) return;
  if (in_quiet_hours(prefs.prefs, clock.local_minute())) {
    // A notice dropped from a full list was never announced: the next offer tries again.
    if (!hold_notice(core, std::move(notice))) return;
  } else if (!show_notice(core, notice)) {
    // Returning before update_prefs leaves the version unannounced.
    return;
  }
  (void)update_prefs(core.prefs_store, [&](PrefsFile& file) { file.update_notified = version; });
}

void deferred_update_notice(std::string version, std::string title, SharedCore core,
                            updates::UpdateClock clock) {
  updates::UpdateState& state = *core->update_state;
  const auto deadline = clock.now() + kDeferralLimit;
  while (clock.now() < deadline && !(core->backend && core->backend->shutting_down.load())) {
    // Sleeping comes before looking, so a window that loses focus during the third sleep gets its
    // notice after 45 seconds.
    clock.sleep(kDeferralStep);
    const updates::UpdateStatus status = updates::update_status(state);
    if (!status.available || status.available->version != version || status.installing) break;
    if (prefs_file_snapshot(core->prefs_store).update_notified == version) break;
    if (main_window_in_front(core->main_window.get())) continue;
    notify_update_available(*core, version, title, clock);
    // One attempt ends the wait, even if the notice could not be given.
    break;
  }
  // The loop leaves by break, not return, to reach this line; a flag left set would block later
  // waiting threads.
  state.deferral_pending.store(false);
}

}  // namespace pk::shell
