/*
 * Keeps the settings and the shell's remembered facts in memory and in a JSON file. One table of
 * keys and member pointers drives both the writer and the reader, so the two agree on the keys.
 * load_prefs_store reads the file at start and hands the store the error of a file it could not
 * read. From then on readers copy the record under the store's mutex, and update_prefs changes it
 * and saves it whole under the same mutex, first renaming an unreadable file aside.
 */
#include "core/prefs.h"

#include <array>
#include <system_error>

#include "core/data_layout.h"
#include "core/log.h"
#include "core/strict_json.h"
#include "core/time_util.h"
#include "platform/files.h"

namespace pk {

namespace {

namespace fs = std::filesystem;

// A new setting needs a row here as well as a field in Prefs, or it is neither saved nor read. The
// count must match the rows: a spare entry would have an empty key and a null member pointer,
// which prefs_json would then follow.
constexpr std::array<PrefsField, 22> kPrefsFields{{
    {"autostart", &Prefs::autostart},
    {"menubarIcon", &Prefs::menubar_icon},
    {"dockBadge", &Prefs::dock_badge},
    {"updates.check", &Prefs::updates_check},
    {"updates.install", &Prefs::updates_install},
    {"notify.deadlines", &Prefs::notify_deadlines},
    {"notify.newItems", &Prefs::notify_new_items},
    {"notify.analysisDone", &Prefs::notify_analysis_done},
    {"notify.updates", &Prefs::notify_updates},
    {"notify.briefingReady", &Prefs::notify_briefing_ready},
    {"avatars.contacts", &Prefs::avatars_contacts},
    {"notify.weekly", &Prefs::notify_weekly},
    {"notify.cleanup", &Prefs::notify_cleanup},
    {"notify.followUp", &Prefs::notify_follow_up},
    {"notify.followUpDays", &Prefs::notify_follow_up_days},
    {"notify.remindDue", &Prefs::notify_remind_due},
    {"notify.vip", &Prefs::notify_vip},
    {"quiet.enabled", &Prefs::quiet_enabled},
    {"quiet.from", &Prefs::quiet_from},
    {"quiet.to", &Prefs::quiet_to},
    {"lang", &Prefs::lang},
    {"theme", &Prefs::theme},
}};


// The JSON writer never throws here: bytes that are not UTF-8 come out as U+FFFD.
std::string dump(const nlohmann::ordered_json& value, int indent) {
  return value.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The ordered JSON type keeps members as they are inserted, so the settings come first in the
// file. An absent version is left out, not written as null.
nlohmann::ordered_json prefs_file_json(const PrefsFile& record) {
  nlohmann::ordered_json out = prefs_json(record.prefs);
  if (record.last_seen_version) out["lastSeenVersion"] = *record.last_seen_version;
  if (record.skipped_version) out["skippedVersion"] = *record.skipped_version;
  if (record.update_notified) out["updateNotified"] = *record.update_notified;
  out["notifyConsent"] = record.notify_consent;
  out["updateFailures"] = record.update_failures;
  return out;
}

// The error_code overload makes a failed look-up count as "not a plain file" instead of throwing;
// a folder gives false as well.
bool is_plain_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

}  // namespace

std::span<const PrefsField> prefs_fields() { return kPrefsFields; }

Prefs default_prefs() { return Prefs{}; }

Prefs clone_prefs(const Prefs& prefs) { return prefs; }

nlohmann::ordered_json prefs_json(const Prefs& prefs) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // The generic lambda is compiled once for each member type in the variant, so a bool, a number
  // and a string each come out as their own JSON type.
  for (const auto& field : kPrefsFields)
    std::visit([&](auto member) { out[std::string(field.key)] = prefs.*member; }, field.member);
  return out;
}

// A negative indent makes the library write everything on one line.
std::string prefs_to_json(const Prefs& prefs) { return dump(prefs_json(prefs), -1); }

std::string prefs_file_to_json(const PrefsFile& record) { return dump(prefs_file_json(record), 2); }

std::expected<PrefsFile, std::string> prefs_file_from_json(std::string_view bytes) {
  // The schema is bound to the fields of this record, which starts with the defaults, so a key
  // missing from the file leaves its default in place. On an error the record is dropped, and a
  // half-filled one never reaches the caller.
  PrefsFile out;
  json::Schema schema;
  for (const auto& field : kPrefsFields)
    std::visit([&](auto member) { schema.member(std::string(field.key), out.prefs.*member); }, field.member);
  schema.member("lastSeenVersion", out.last_seen_version)
      .member("skippedVersion", out.skipped_version)
      .member("updateNotified", out.update_notified)
      .member("notifyConsent", out.notify_consent)
      .member("updateFailures", out.update_failures);
  if (auto read = json::read_object(bytes, schema); !read) return std::unexpected(read.error());
  return out;
}

PrefsStore::PrefsStore(fs::path path, PrefsFile record, std::optional<std::string> unreadable, SharedLog log)
    : path_(std::move(path)), record_(std::move(record)), unreadable_(std::move(unreadable)), log_(std::move(log)) {}

// A mutex cannot be moved, so the new store starts with its own; the lock taken here is that of
// the store being emptied.
PrefsStore::PrefsStore(PrefsStore&& other) noexcept : path_(std::move(other.path_)) {
  std::lock_guard lock(other.mutex_);
  record_ = std::move(other.record_);
  unreadable_ = std::move(other.unreadable_);
  log_ = std::move(other.log_);
  on_kept_aside_ = std::move(other.on_kept_aside_);
}

void PrefsStore::set_kept_aside_listener(KeptAsideListener listener) {
  std::lock_guard lock(mutex_);
  on_kept_aside_ = std::move(listener);
}

Prefs prefs_snapshot(const PrefsStore& store) {
  std::lock_guard lock(store.mutex_);
  return clone_prefs(store.record_.prefs);
}

PrefsFile prefs_file_snapshot(const PrefsStore& store) {
  std::lock_guard lock(store.mutex_);
  return store.record_;
}

std::expected<void, std::string> update_prefs(PrefsStore& store, const std::function<void(PrefsFile&)>& change) {
  std::lock_guard lock(store.mutex_);
  // Runs with the mutex held, and std::mutex is not recursive: a change that takes a snapshot of
  // this store or calls update_prefs on it would lock the same mutex again.
  change(store.record_);
  if (store.unreadable_) {
    // The user's file is kept for them to mend; the defaults are saved in its place.
    const fs::path aside = unreadable_prefs_path(store.path_);
    std::error_code ec;
    fs::rename(store.path_, aside, ec);
    // A file that has gone since the start leaves nothing to keep, so the save goes on without a
    // log line or a call to the listener. Any other error returns with unreadable_ still set, and
    // the next save tries the move again.
    if (ec && ec != std::errc::no_such_file_or_directory)
      return std::unexpected(aside.string() + ": " + ec.message());
    if (!ec && store.log_)
      store.log_->write("prefs: " + store.path_.filename().string() + " не прочитан (" + *store.unreadable_ +
                        "), сохранён как " + aside.filename().string() + ", взяты настройки по умолчанию");
    if (!ec && store.on_kept_aside_) store.on_kept_aside_(aside);
    // Cleared once the old file is out of the way; otherwise the next save would move the file
    // written by this one aside and report it as unreadable.
    store.unreadable_.reset();
  }
  auto saved = platform::save_file_atomically(store.path_, prefs_file_to_json(store.record_) + "\n");
  // Callers may drop the error (the start's lastSeenVersion, the install counters): the line
  // tells why a change did not last, say why the what's-new page comes back at every start.
  if (!saved && store.log_)
    store.log_->write("prefs: " + store.path_.filename().string() + " не сохранён (" + saved.error() + ")");
  return saved;
}

PrefsStore load_prefs_store(const DataLayout& layout, SharedLog log) {
  const fs::path main_path = layout.prefs();
  const fs::path restored_path = layout.restored_prefs();
  if (is_plain_file(restored_path)) {
    const auto bytes = platform::read_data_file(restored_path, kMaxPrefsFileBytes);
    std::error_code ec;
    bool adopted = false;
    // Parsed only to decide whether the file may replace the main one. The result is thrown away,
    // because the main path is read below in either case.
    if (bytes && prefs_file_from_json(*bytes)) {
      fs::rename(restored_path, main_path, ec);
      adopted = !ec;
    }
    if (!adopted) fs::remove(restored_path, ec);
  }
  PrefsFile record;
  std::optional<std::string> unreadable;
  if (const auto bytes = platform::read_data_file(main_path, kMaxPrefsFileBytes)) {
    if (auto read = prefs_file_from_json(*bytes))
      record = std::move(*read);
    else
      unreadable = read.error();
  } else if (is_plain_file(main_path)) {
    // A file that is there but cannot be read whole (too large, say) is the user's all the same:
    // it is kept aside like one that does not parse. A missing file is a first start.
    unreadable = bytes.error();
  }
  // The path is handed over even when no file is there yet, since the first save creates it.
  return PrefsStore(main_path, std::move(record), std::move(unreadable), std::move(log));
}

bool in_quiet_hours(const Prefs& prefs, std::uint32_t minute) {
  // Building a QuietHours selects the overload that takes one, so this is not a call of the
  // function to itself.
  return in_quiet_hours(QuietHours{prefs.quiet_enabled, prefs.quiet_from, prefs.quiet_to}, minute);
}

}  // namespace pk
