/*
 * Builds the shell's notices, shows them through the notifier and opens the right page when one is
 * clicked. The state shared between these steps is the last target, the route and time of the
 * latest notice: showing sets it, a failed show puts the old one back, and a click clears it.
 * Notices that must wait are kept in a separate list with a limit. The log, the window and the
 * notifier may each be absent from the core.
 */
#include "shell/notices.h"

#include <chrono>
#include <optional>
#include <memory>
#include <utility>

#include "backend/backend.h"
#include "core/deep_link.h"
#include "core/i18n.h"
#include "core/log.h"
#include "core/strict_json.h"
#include "core/thread.h"
#include "desktop/main_window.h"
#include "shell/window.h"

namespace pk::shell {

namespace {

void log_line(const Core& core, std::string_view text) {
  if (core.log) core.log->write(text);
}

json::Schema notice_schema(Notice& n) {
  json::Schema s;
  // The schema is tied to the fields of this very notice, so the values read land in it. The array
  // form lets a record come as a plain list of values too.
  s.member("kind", n.kind).member("title", n.title).member("body", n.body).member("url", n.url).allow_array_form();
  return s;
}

}  // namespace

std::string default_notice_url() { return "/"; }

std::expected<std::vector<Notice>, std::string> read_notices(std::string_view json) {
  return json::read_records<Notice>(json, notice_schema, "struct Notice");
}

bool notice_kind_enabled(const Prefs& prefs, std::string_view kind) {
  // Each kind is paired with a pointer to its switch in Prefs, so a new kind needs just one more
  // row.
  static constexpr struct {
    std::string_view kind;
    bool Prefs::*flag;
  } kSwitches[] = {
      {"deadline", &Prefs::notify_deadlines},   {"newItem", &Prefs::notify_new_items},
      {"analysisDone", &Prefs::notify_analysis_done}, {"update", &Prefs::notify_updates},
      {"briefingReady", &Prefs::notify_briefing_ready}, {"weekly", &Prefs::notify_weekly},
      {"cleanup", &Prefs::notify_cleanup},      {"followUp", &Prefs::notify_follow_up},
      {"remindDue", &Prefs::notify_remind_due}, {"vip", &Prefs::notify_vip},
  };
  for (const auto& s : kSwitches)
    if (s.kind == kind) return prefs.*s.flag;
  // A kind without a row counts as switched off. That includes "summary", "test" and "prefs", the
  // kinds made below, so they can't be asked about here.
  return false;
}

Notice summary_notice(std::size_t n) {
  return Notice{.kind = "summary",
                .title = "Pelikord",
                .body = translate_with("Новых событий: {n}. Откройте Pelikord, чтобы посмотреть.",
                                       {{"n", std::to_string(n)}}),
                .url = "/"};
}

Notice test_notice() {
  return Notice{.kind = "test",
                .title = translate("Уведомления работают"),
                .body = translate("Так Pelikord напомнит о сроках и новых делах."),
                .url = "/app/settings"};
}

Notice prefs_kept_aside_notice(const std::filesystem::path& kept) {
  return Notice{.kind = "prefs",
                .title = translate("Настройки сброшены"),
                .body = translate_with("Не получилось прочитать файл настроек. Он сохранён как {p}, а Pelikord "
                                       "работает с настройками по умолчанию.",
                                       {{"p", kept.string()}}),
                .url = "/app/settings"};
}

bool hold_notice(Core& core, Notice notice) {
  return core.notices->held.with([&](std::vector<Notice>& held) {
    // The check and the push happen under one lock, so two threads can't both take the last place.
    // When the list is full the notice is dropped and the caller learns it from false.
    if (held.size() >= kMaxHeldNotices) return false;
    held.push_back(std::move(notice));
    return true;
  });
}

std::expected<void, std::string> show_notice(Core& core, const Notice& notice) {
  const std::string route = sanitize_route(notice.url);
  // Where the notice leads is set before it is shown, so that a click that comes before the show
  // returns finds it and clears it; the focus is asked with no lock held (the window answers on
  // the main thread).
  const std::optional<bool> focused = core.main_window ? core.main_window->has_focus() : std::nullopt;
  std::optional<NoticeTarget> target;
  // Only a window known to have the focus leaves no target, and it also clears an older one.
  // Without a window, or with no answer about the focus, the notice counts as unseen and gets a
  // target.
  if (focused != true) target = NoticeTarget{route, std::chrono::steady_clock::now()};
  const std::optional<NoticeTarget> before = core.notices->last_target.with([&](std::optional<NoticeTarget>& now) {
    return std::exchange(now, target);
  });
  // A missing notifier is turned into an ordinary error, so it takes the same way back as a failed
  // show.
  auto shown = core.notifier ? core.notifier->show(notice.title, notice.body, {{"url", route}})
                             : std::expected<void, std::string>(std::unexpected("no notifier"));
  if (!shown) {
    // A notice not shown leads nowhere: the target before it stands again, unless it changed since.
    core.notices->last_target.with([&](std::optional<NoticeTarget>& now) {
      // The comparison includes the time. If a click has cleared the target meanwhile, or another
      // notice has set its own, the two differ and the newer state stays.
      if (now == target) now = before;
    });
    // The notifier's own words go to the log; the caller gets a translated sentence fit for the
    // user.
    log_line(core, "notify: " + shown.error());
    return std::unexpected(translate("Не получилось показать уведомление"));
  }
  return {};
}

void on_notification_action(Core& core, const std::string& action,
                            const std::optional<desktop::NotificationExtra>& extra) {
  if (action != "tap") return;
  // The click opens the route; the window's focus rule must not open it a second time.
  core.notices->last_target.set(std::nullopt);
  std::string route = "/";
  if (extra) {
    const auto it = extra->find("url");
    // A click without extra data, or with a "url" that is missing or isn't a string, leads to the
    // start route "/".
    if (it != extra->end() && it->second.is_string()) route = it->second.get<std::string>();
  }
  log_line(core, "notify: щелчок по уведомлению → " + sanitize_route(route));
  open_route(core, core.main_window.get(), route);
}

void register_notification_actions(const SharedCore& core) {
  if (!core->notifier) return;
  // The core owns the notifier and the notifier keeps this listener, so a shared pointer here
  // would keep the core alive for ever. A click that comes after the core is gone does nothing.
  core->notifier->add_action_listener(
      [weak = std::weak_ptr<Core>(core)](const std::string& action,
                                              const std::optional<desktop::NotificationExtra>& extra) {
        if (auto shared = weak.lock()) on_notification_action(*shared, action, extra);
      });
}

void test_notice_thread(SharedCore core, Notice notice) { (void)show_notice(*core, notice); }

void start_test_notice(const SharedCore& core) {
  // When begin() refuses, no second thread is started; the running one goes round for as long as
  // again() says so. The notice is made anew in each round, so it follows a change of language.
  // The detached thread holds its own share of the core.
  if (!core->notices->test_runs.begin()) return;
  spawn_thread("notice-test", [core] {
    do test_notice_thread(core, test_notice());
    while (core->notices->test_runs.again());
  }).detach();
}

}  // namespace pk::shell
