// The database migration step of the back-end start.
//
// The back end migrates its database itself ("migrate --progress"); the shell decides whether that
// must run, runs it, shows its progress on the start page and remembers a successful run in
// schema.ok. The decision rests on the migrations fingerprint: one line of the running version,
// the number and the last name of the migration files shipped in the application folder, and the
// creation time of pelikord.sqlite, so a new version, a changed migrations folder or a database
// made again each run the migration once.
//
// Output protocol of the command: "progress <done> <total>" lines are shown on the start page;
// every other non-blank line goes to the log as "migrate: <line>"; its standard error goes to
// log/migrate.log.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "backend/backend.h"
#include "core/guarded.h"
#include "platform/files.h"
#include "backend/run_state.h"

namespace pk::desktop {
class MainWindow;
}

namespace pk::backend {

// <app_dir>/src/Store/migrations.
std::filesystem::path migrations_folder(const std::filesystem::path& app_dir);

// A migration file's name: valid UTF-8, longer than 3 bytes, ending in ".sql" (case counts). The
// entry's type does not matter.
bool is_migration_file(std::string_view name);

// "<version> <count> <last name> <creation time of pelikord.sqlite in ns> 0\n"; nothing when the
// migrations folder cannot be listed or holds no migration file, or when pelikord.sqlite in the
// data directory cannot be examined or was made before 1970. Where its file system keeps no
// creation time, its modification time is used.
std::optional<std::string> migrations_fingerprint(const std::filesystem::path& app_dir, const DataLayout& layout,
                                                  std::string_view version);
// The same with the database's times (or why they could not be read) given.
std::optional<std::string> migrations_fingerprint(const std::filesystem::path& app_dir,
                                                  const std::expected<platform::FileTimes, std::string>& database,
                                                  std::string_view version);

// True only when the fingerprint exists and schema.ok in the data directory holds exactly it.
bool database_up_to_date(const std::filesystem::path& app_dir, const DataLayout& layout, std::string_view version);

// One step of the migration as the command reports it.
struct MigrationStep {
  std::uint32_t done = 0;
  std::uint32_t total = 0;
  bool operator==(const MigrationStep&) const = default;
};

// "progress " followed by pieces separated by single blanks, the first two unsigned 32-bit decimal
// numbers (a leading "+" allowed); later pieces are ignored. Nothing for any other line.
std::optional<MigrationStep> parse_progress_line(std::string_view line);

// The latest step reported, shared by the migration (writer) and the progress loop (reader);
// empty until the first progress line.
using MigrationProgress = Guarded<std::optional<MigrationStep>>;

// The migration step. Up to date: logs "migrate: база этой версии, пропускаю" and runs nothing.
// Otherwise runs "migrate --progress" in the back-end job and reads its output line by line
// (stopping at the end, a failed read, a line that is not valid UTF-8 or one longer than
// kMaxCommandOutputBytes, which is logged, but draining the pipe until the command ends, so a
// command that keeps writing never blocks), shows each progress line
// at once (show_migration_progress in the window, which may be null) after storing it in the slot,
// waits for the command without limit, then writes the new fingerprint to schema.ok, or removes
// schema.ok after a failure or when there is no fingerprint. The error text: "не запустился php:
// <err>", "migrate: <err>" when waiting failed, "migrate завершился с кодом Some(<n>)" (n is 128 +
// the signal's number after a signal, as for the commands).
[[nodiscard]] std::expected<void, std::string> migrate_database(const Backend& backend, desktop::MainWindow* window,
                                                                MigrationProgress& progress, bool up_to_date);

// The progress thread's body: while the run state says migrating, shows the slot's step (when it
// holds one) in the window (which may be null) under the slot's lock, then waits the interval.
// Returns once it finds the flag clear, and as soon as the migration ends during a wait.
void migration_progress_loop(const backend::RunState& run, desktop::MainWindow* window, milliseconds interval,
                             MigrationProgress& progress);

}  // namespace pk::backend
