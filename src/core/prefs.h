// The user's settings and the facts the shell remembers between starts, kept in app-prefs.json of
// the data directory.
//
// Prefs is the 22 settings; PrefsFile adds what the file holds beyond them; PrefsStore holds the
// one PrefsFile of the process behind its lock. Readers take a copy (prefs_snapshot,
// prefs_file_snapshot) and work on it after the lock is released; every change goes through
// update_prefs, which saves the whole record before it releases the lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "core/data_layout.h"
#include "core/log.h"

namespace pk {

// The preferences file is a few hundred bytes; one larger than this is not read.
inline constexpr std::size_t kMaxPrefsFileBytes = 1024 * 1024;

// The 22 user settings, in the order of their keys in every JSON form. The comment gives each
// field's key; the record takes any value of the field's type (the settings command limits them).
struct Prefs {
  bool autostart = false;                   // "autostart": start at sign-in (with --hidden)
  bool menubar_icon = true;                 // "menubarIcon": the tray icon is shown
  bool dock_badge = true;                   // "dockBadge": the count badge
  bool updates_check = true;                // "updates.check"
  bool updates_install = false;             // "updates.install": download ahead, install at night or at quit
  bool notify_deadlines = false;            // "notify.deadlines"
  bool notify_new_items = false;            // "notify.newItems"
  bool notify_analysis_done = false;        // "notify.analysisDone"
  bool notify_updates = false;              // "notify.updates"
  bool notify_briefing_ready = false;       // "notify.briefingReady"
  bool avatars_contacts = false;            // "avatars.contacts": stored and reported only
  bool notify_weekly = false;               // "notify.weekly"
  bool notify_cleanup = false;              // "notify.cleanup"
  bool notify_follow_up = false;            // "notify.followUp"
  std::uint32_t notify_follow_up_days = 5;  // "notify.followUpDays"
  bool notify_remind_due = true;            // "notify.remindDue"
  bool notify_vip = false;                  // "notify.vip"
  bool quiet_enabled = false;               // "quiet.enabled"
  std::string quiet_from = "23:00";         // "quiet.from": HH:MM as the settings command stores it
  std::string quiet_to = "07:00";           // "quiet.to"
  std::string lang;                         // "lang": "ru", "en", "uk"; empty: the system's language
  std::string theme;                        // "theme": "light", "dark"; anything else: the system's theme

  bool operator==(const Prefs&) const = default;
};

// One setting: its JSON key and the field that holds it.
struct PrefsField {
  std::string_view key;
  std::variant<bool Prefs::*, std::uint32_t Prefs::*, std::string Prefs::*> member;
};

// The 22 settings in their declared order.
std::span<const PrefsField> prefs_fields();

// The record of app-prefs.json: the settings (as top-level keys of the file) and the rest.
struct PrefsFile {
  Prefs prefs;
  std::optional<std::string> last_seen_version;  // "lastSeenVersion": the version at the last back-end start
  std::optional<std::string> skipped_version;    // "skippedVersion": the update the user skipped
  std::optional<std::string> update_notified;    // "updateNotified": the update already announced
  bool notify_consent = false;                   // "notifyConsent": the user agreed to notifications
  std::uint32_t update_failures = 0;             // "updateFailures": failed installs since the last success

  bool operator==(const PrefsFile&) const = default;
};

// The defaults of every setting (for tests).
Prefs default_prefs();
// An independent copy of the settings.
Prefs clone_prefs(const Prefs& prefs);

// The settings as one JSON object with the members in declared order, for replies to the pages.
nlohmann::ordered_json prefs_json(const Prefs& prefs);
// The compact form: no whitespace anywhere. Strings escape only '"', '\\' and the controls up to
// U+001F (\b \t \n \f \r, else \u00xx in lower case); everything else stands as UTF-8. Bytes that
// are not UTF-8 are written as U+FFFD, so the output is always JSON.
std::string prefs_to_json(const Prefs& prefs);

// The bytes of app-prefs.json without its final line feed: one member per line, two-space indent,
// ": " after each key, the 22 settings, then the versions that are present, notifyConsent and
// updateFailures.
std::string prefs_file_to_json(const PrefsFile& record);

// Reads a PrefsFile by the strict rules (core/strict_json.h): missing keys take the defaults, a
// version may be null for absent, anything else of a wrong type or a known key twice rejects it.
std::expected<PrefsFile, std::string> prefs_file_from_json(std::string_view bytes);

// The one holder of the preferences: the path of app-prefs.json and the record behind its lock.
class PrefsStore {
 public:
  // `unreadable`: the reader's error for a file at the path that was there but rejected; the first
  // save then moves that file aside before it writes and reports the move to `log` (see
  // update_prefs).
  PrefsStore(std::filesystem::path path, PrefsFile record, std::optional<std::string> unreadable = std::nullopt,
             SharedLog log = nullptr);
  // Moves the record into a new store; only while no other thread can reach either store.
  PrefsStore(PrefsStore&& other) noexcept;
  PrefsStore& operator=(PrefsStore&&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Told once, by the save that has moved a file that could not be read aside, where it now lies.
  // Called under the store's lock: it must be short, must not block and must take no other lock.
  using KeptAsideListener = std::function<void(const std::filesystem::path& kept)>;
  void set_kept_aside_listener(KeptAsideListener listener);

 private:
  friend Prefs prefs_snapshot(const PrefsStore& store);
  friend PrefsFile prefs_file_snapshot(const PrefsStore& store);
  friend std::expected<void, std::string> update_prefs(PrefsStore& store,
                                                       const std::function<void(PrefsFile&)>& change);
  std::filesystem::path path_;
  mutable std::mutex mutex_;
  PrefsFile record_;
  std::optional<std::string> unreadable_;  // guarded by mutex_
  SharedLog log_;
  KeptAsideListener on_kept_aside_;  // guarded by mutex_
};

// A copy of the settings taken under the store's lock.
Prefs prefs_snapshot(const PrefsStore& store);
// A copy of the whole record taken under the store's lock.
PrefsFile prefs_file_snapshot(const PrefsStore& store);

// Applies one change to the record and saves app-prefs.json (file form and a line feed, whole
// through its temporary sibling: platform::save_file_atomically) while holding the lock, so saves
// never interleave and a snapshot taken meanwhile sees the change. The change must be short and
// take no other lock. On a failed save the error text comes back, the change stays in memory and
// the file keeps its old content.
// A file that was there at start but could not be read is never overwritten: the first save moves
// it to unreadable_prefs_path (replacing an older one) and logs one line with the reader's error;
// when that move fails, nothing is saved and its error comes back.
std::expected<void, std::string> update_prefs(PrefsStore& store, const std::function<void(PrefsFile&)>& change);

// The store at start: first adopts app-prefs.restored.json of the data directory (a regular file
// that reads as a PrefsFile is moved over app-prefs.json; one that does not is deleted; a folder of
// that name is left alone), then reads app-prefs.json; a missing or rejected file gives the
// defaults. Nothing is logged and nothing else is written; a rejected file is remembered for the
// first save, which reports its move to the log.
PrefsStore load_prefs_store(const DataLayout& layout, SharedLog log);

// Whether a minute of the local day lies in the quiet hours of these settings.
bool in_quiet_hours(const Prefs& prefs, std::uint32_t minute);

}  // namespace pk
