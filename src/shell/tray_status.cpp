/*
 * Turns each polled back-end status into what the tray, the main window and the launcher badge
 * show. The loop at the end fetches a status and hands it to show_status, which works out the
 * remaining time, updates the line and the mark, then the icon. What has to last from one cycle to
 * the next sits in Core.tray_status behind guards, while the picture under the mark belongs to the
 * tray handles and has its own mutex.
 */
#include "shell/tray_status.h"

#include "backend/backend.h"
#include "backend/holiday.h"
#include "backend/status_loop.h"
#include "core/data_layout.h"
#include "core/i18n.h"
#include "core/log.h"
#include "shell/theme.h"
#include "shell/tray_mark.h"

namespace pk::shell {

namespace {

std::optional<std::int64_t> estimate(Core& core, const backend::Status& status,
                                     std::chrono::steady_clock::time_point now) {
  const auto& t = core.backend->timings;
  return core.tray_status->eta_samples.with([&](std::deque<backend::EtaSample>& samples) {
    return backend::update_eta(samples, now, backend::processed_count(status), status.pending, t.eta_window,
                               t.eta_min_span);
  });
}

}  // namespace

void apply_holiday_icon(Core& core, TrayHandles& tray, const backend::Status& status) {
  std::optional<std::filesystem::path> candidate;
  if (status.theme && status.theme->icon)
    candidate = backend::holiday_icon_candidate(core.layout.themes_folder(), *status.theme->icon);
  const std::string key = candidate ? candidate->string() : std::string();
  // An empty optional differs from every string, even an empty one. So a first status without an
  // icon stores "" and reports no change, while going from a path back to "" later does report one
  // and brings the default picture back.
  const bool changed = core.tray_status->icon_key.with([&](std::optional<std::string>& stored) {
    if (stored == key) return false;
    const bool first = !stored.has_value();
    stored = key;
    return !(first && key.empty());  // the ordinary icon is already in place
  });
  if (!changed) return;

  std::optional<RgbaImage> holiday;
  if (candidate) holiday = backend::load_holiday_icon(*candidate);
  // A loaded picture implies a candidate, and a candidate implies status.theme, so the dereference
  // holds.
  const std::string label = holiday ? status.theme->id : std::string("обычный");
  const Log& log = *core.log;
  log.write("holiday icon: " + label);
  if (core.main_window) core.main_window->set_icon(holiday);

  {
    // The block ends before the redraw because redraw_tray_mark locks this mutex again, in
    // picture_of.
    std::lock_guard lock(tray.base_image_mutex);
    tray.base_image = holiday ? *holiday : tray.default_image;
  }
  redraw_tray_mark(tray);
  if (core.isolated) log.write("tray icon: " + tray_icon_fingerprint(tray));
}

void show_status(const SharedCore& core, TrayHandles& tray, const std::optional<backend::Status>& status,
                 std::chrono::steady_clock::time_point now, desktop::LauncherBadge* badge) {
  // While a process that is not the program's holds the back end's port, the line says so.
  const bool port_taken = core->backend->port_taken.load();
  auto port_taken_line = [] { return translate("Порт Pelikord занят другой программой"); };
  if (!status) {
    if (port_taken)
      set_tray_line(tray, kTrayStatusItem, port_taken_line);
    else
      set_tray_line(tray, kTrayStatusItem, [] { return translate("Ход разбора неизвестен"); });
    return;
  }
  // During a toggle the polled value may predate the command; toggle_fetch_pause sets the item
  // itself before it clears pause_busy.
  if (!tray.pause_busy.load()) set_pause_item(tray, status->paused);
  const auto minutes = estimate(*core, *status, now);
  // The lambda owns copies of the status and the minutes, so it stays valid after this call
  // returns.
  if (port_taken)
    set_tray_line(tray, kTrayStatusItem, port_taken_line);
  else
    set_tray_line(tray, kTrayStatusItem, [status = *status, minutes] { return backend::status_text(status, minutes); });
  // Comes before the holiday icon, whose redraw does nothing until a first mark is drawn.
  refresh_tray(tray, backend::tray_state(*status));
  apply_holiday_icon(*core, tray, *status);
  // Stored before the badge is refreshed, since the badge reads it from here.
  core->tray_status->last_status.set(std::make_shared<const backend::Status>(*status));
  if (badge != nullptr) refresh_badge(*core, *badge);
}

void run_tray_status_loop(const SharedCore& core, const std::shared_ptr<desktop::LauncherBadge>& badge) {
  for (;;) {
    if (core->backend->shutting_down.load()) return;
    const auto tray = tray_handles(*core);
    if (!tray) return;
    const auto status = backend::fetch_status(*core->backend, core->run);
    show_status(core, *tray, status, std::chrono::steady_clock::now(), badge.get());
    backend::Backend& b = *core->backend;
    // However the wait ends, shutdown is tested again before the next fetch.
    b.wake.wait_for(b.timings.status_wait, [&] { return b.shutting_down.load() || tray->wake.take(); });
  }
}

}  // namespace pk::shell
