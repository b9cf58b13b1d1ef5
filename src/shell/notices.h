// Notices: one desktop notification each, reported as due by the back end or made by the shell
// itself (a summary of several, the test notice, an available update). This file says how a notice
// is read, which switch lets its kind through, how it is shown and what a click on it does; the
// poller (shell/notification_poller.h) and the update offer decide whether one is shown.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/core.h"
#include "core/coalesced_runs.h"
#include "core/guarded.h"
#include "core/prefs.h"
#include "desktop/notifications.h"

namespace pk::shell {

// The route a notice opens when nothing else is given.
std::string default_notice_url();

struct Notice {
  std::string kind;   // which switch lets it through (notice_kind_enabled), exact and case-sensitive
  std::string title;  // the first line
  std::string body;
  std::string url = default_notice_url();  // the in-app route a click opens
  bool operator==(const Notice&) const = default;
};

// At most this many notices are held back during quiet hours.
inline constexpr std::size_t kMaxHeldNotices = 100;

// Where the last shown notification leads, and when it was shown (monotonic clock).
struct NoticeTarget {
  std::string route;
  std::chrono::steady_clock::time_point shown_at;
  bool operator==(const NoticeTarget&) const = default;
};

// The notices' runtime state, kept in Core.notices.
struct NoticeState {
  // Held back during quiet hours (at most kMaxHeldNotices), oldest first.
  Guarded<std::vector<Notice>> held;
  // Set by show_notice, cleared by a click on a notice; the window's focus rule takes it
  // (shell/window.h).
  Guarded<std::optional<NoticeTarget>> last_target;
  // The notification test: one thread at a time, calls made while it runs folding into one more
  // notice.
  CoalescedRuns test_runs;
};

// A JSON array of notices, each an object with the string members kind, title, body and url
// (others ignored; a missing one takes its default) or an array of up to four strings in that
// order. A known member twice, a value that is not a string (null included), a fifth string or
// any other element rejects the whole document; the error text says why.
std::expected<std::vector<Notice>, std::string> read_notices(std::string_view json);

// The switch of a kind in the settings: deadline, newItem, analysisDone, update, briefingReady,
// weekly, cleanup, followUp, remindDue, vip; false for every other kind (summary and test too).
bool notice_kind_enabled(const Prefs& prefs, std::string_view kind);

// The one notice that stands for n notices: kind "summary", title "Pelikord", the translated count
// text, url "/".
Notice summary_notice(std::size_t n);
// The notice of the notification test.
Notice test_notice();
// The notice that app-prefs.json could not be read: where it was kept and that the defaults are
// used; it opens the settings page.
Notice prefs_kept_aside_notice(const std::filesystem::path& kept);

// Holds the notice back for the end of quiet hours; false, and the notice dropped, when
// kMaxHeldNotices are held already.
bool hold_notice(Core& core, Notice notice);

// Shows the notice through core.notifier: its title and body, and the extra "url" (the
// sanitised url as a JSON string). On success core.notices->last_target becomes the route and now,
// or nothing when the main window has the focus. On failure logs "notify: <err>" and returns the
// translated "Не получилось показать уведомление"; the target stays as it was. Blocks for the
// notifier's call; never on the main thread.
std::expected<void, std::string> show_notice(Core& core, const Notice& notice);

// The listener of notification actions: for "tap" only, clears core.notices->last_target, logs
// "notify: щелчок по уведомлению → <route>" and opens the route (the extra's "url" when it is a
// JSON string, else "/"). Any other action does nothing.
void on_notification_action(Core& core, const std::string& action,
                            const std::optional<desktop::NotificationExtra>& extra);

// Registers on_notification_action with core.notifier (once, at setup, after the menu handler).
// The listener holds a weak share of Core.
void register_notification_actions(const SharedCore& core);

// The body of the notification test's thread: shows the notice whatever the switches, the consent
// or the quiet hours; a failure is only logged (by show_notice).
void test_notice_thread(SharedCore core, Notice notice);

// The notification test from a page: one thread at a time shows the test notice. A call while it
// runs starts none; it asks the running thread for one more notice (calls made meanwhile count as
// one), so a page calling in a loop cannot start threads without bound. Returns at once.
void start_test_notice(const SharedCore& core);

}  // namespace pk::shell
