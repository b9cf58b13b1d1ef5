#include "backend/migrate.h"

#include <algorithm>
#include <charconv>
#include <system_error>
#include <vector>

#include "core/data_layout.h"
#include "backend/child_run.h"
#include "backend/children.h"
#include "backend/commands.h"
#include "config/identity.h"
#include "core/data_dir.h"
#include "core/log.h"
#include "core/panic.h"
#include "core/utf8.h"
#include "platform/files.h"
#include "platform/pipe_read.h"
#include "backend/start_page.h"

namespace pk::backend {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kReadBuffer = 8 * 1024;
// After a stop, at most this many reads of what is still waiting, so a writer that never stops
// cannot keep the reader going.
constexpr int kReadsAfterStop = 64;

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

std::optional<std::uint32_t> parse_u32(std::string_view piece) {
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  return value;
}

// One line of the command's standard output, without its "\n" and then its "\r".
void handle_line(const Backend& b, desktop::MainWindow* window, MigrationProgress& progress, std::string_view line) {
  if (const auto step = parse_progress_line(line)) {
    progress.set(*step);
    show_migration_progress(window, step->done, step->total);
    return;
  }
  const std::string_view text = trim(line);
  if (!text.empty()) b.log->write("migrate: " + std::string(text));
}

// Reads the command's output line by line until its end, a failed read, a line that is not valid
// UTF-8 or a line longer than kMaxCommandOutputBytes (logged, as a command's output past that is);
// from then on (except after a failed read) it only drains the pipe, so the command never blocks
// on a full pipe. Each byte is looked at once: what is kept is the unfinished last line alone.
// Ends early when told to stop.
void read_migrate_output(const Backend& b, desktop::MainWindow* window, MigrationProgress& progress,
                         const platform::UniqueFd& pipe, const platform::ReadStop& stop) {
  std::string pending;  // the unfinished line: it holds no "\n"
  bool reading_lines = true;
  int reads_after_stop = 0;
  for (;;) {
    if (stop.requested() && ++reads_after_stop > kReadsAfterStop) return;
    const platform::PipeBytes chunk = platform::read_pipe_some(pipe.get(), kReadBuffer, stop);
    if (chunk.bytes.empty()) {
      // The end of the stream also ends a last line without its "\n".
      if (chunk.complete && reading_lines && !pending.empty()) {
        if (pending.back() == '\r') pending.pop_back();
        if (is_valid_utf8(pending)) handle_line(b, window, progress, pending);
      }
      return;
    }
    if (!reading_lines) continue;
    const std::size_t searched = pending.size();
    pending += chunk.bytes;
    std::size_t start = 0;  // where the next line begins
    for (std::size_t nl = pending.find('\n', searched); nl != std::string::npos; nl = pending.find('\n', start)) {
      std::string_view line(pending.data() + start, nl - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!is_valid_utf8(line)) {
        reading_lines = false;
        break;
      }
      handle_line(b, window, progress, line);
      start = nl + 1;
    }
    if (reading_lines) pending.erase(0, start);
    if (reading_lines && pending.size() > kMaxCommandOutputBytes) {
      b.log->write("migrate: a line of the output is larger than " + std::to_string(kMaxCommandOutputBytes) +
                   " bytes; the rest is not read");
      reading_lines = false;
    }
    if (!reading_lines) std::string().swap(pending);
  }
}

// Starts "migrate --progress", reads its output and waits for it; the error text on failure.
std::expected<void, std::string> run_migrate(const Backend& b, desktop::MainWindow* window, MigrationProgress& progress) {
  auto command = build_backend_command(b, {"migrate", "--progress"}, "migrate");
  if (!command) return std::unexpected("не запустился php: " + command.error());
  // A command that floods its output is drained to its end whatever the reader makes of the
  // lines; once the reader returns the pipe is closed, so after a failed read the command meets a
  // closed pipe instead of a full one.
  const auto run = run_backend_child(b, std::move(*command), std::nullopt,
                                     [&](platform::UniqueFd pipe, const platform::ReadStop& stop) {
                                       read_migrate_output(b, window, progress, pipe, stop);
                                     });
  if (!run) return std::unexpected(run.error());
  if (!*run) return std::unexpected("migrate: " + run->error());
  // Waited for without limit, so it has a status.
  const std::optional<platform::ExitStatus>& status = **run;
  if (const int code = command_exit_code(*status); code != 0)
    return std::unexpected("migrate завершился с кодом " + format_exit_code(code));
  return {};
}

}  // namespace

fs::path migrations_folder(const fs::path& app_dir) { return app_dir / "src" / "Store" / "migrations"; }

bool is_migration_file(std::string_view name) {
  return name.size() > 3 && name.ends_with(".sql") && is_valid_utf8(name);
}

std::optional<std::string> migrations_fingerprint(const fs::path& app_dir, const DataLayout& layout,
                                                  std::string_view version) {
  return migrations_fingerprint(app_dir, platform::file_times(layout.database()), version);
}

std::optional<std::string> migrations_fingerprint(const fs::path& app_dir,
                                                  const std::expected<platform::FileTimes, std::string>& database,
                                                  std::string_view version) {
  std::error_code ec;
  fs::directory_iterator it(migrations_folder(app_dir), ec);
  if (ec) return std::nullopt;
  std::vector<std::string> names;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::nullopt;
    std::string name = it->path().filename().string();
    if (is_migration_file(name)) names.push_back(std::move(name));
  }
  if (ec) return std::nullopt;
  // std::string compares as unsigned bytes: a name that is a prefix of a longer one comes first.
  std::sort(names.begin(), names.end());
  if (!database) return std::nullopt;
  // Where the file system keeps no creation time, the modification time stands in: the migration
  // then runs again after the database was written, instead of at every start.
  const std::int64_t created = database->created_ns.value_or(database->modified_ns);
  if (created < 0) return std::nullopt;
  if (names.empty()) return std::nullopt;
  return std::string(version) + " " + std::to_string(names.size()) + " " + names.back() + " " +
         std::to_string(created) + " 0\n";
}

bool database_up_to_date(const fs::path& app_dir, const DataLayout& layout, std::string_view version) {
  const auto fingerprint = migrations_fingerprint(app_dir, layout, version);
  if (!fingerprint) return false;
  const auto stored = platform::read_data_file(layout.schema_marker(), 64 * 1024);
  return stored && *stored == *fingerprint;
}

std::optional<MigrationStep> parse_progress_line(std::string_view line) {
  constexpr std::string_view kPrefix = "progress ";
  if (!line.starts_with(kPrefix)) return std::nullopt;
  line.remove_prefix(kPrefix.size());
  const auto blank = line.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  const std::string_view rest = line.substr(blank + 1);
  const auto done = parse_u32(line.substr(0, blank));
  const auto total = parse_u32(rest.substr(0, rest.find(' ')));
  if (!done || !total) return std::nullopt;
  return MigrationStep{*done, *total};
}

std::expected<void, std::string> migrate_database(const Backend& backend, desktop::MainWindow* window,
                                                  MigrationProgress& progress, bool up_to_date) {
  if (up_to_date) {
    backend.log->write("migrate: база этой версии, пропускаю");
    return {};
  }
  const std::expected<void, std::string> migrated = run_migrate(backend, window, progress);
  const fs::path marker = backend.layout.schema_marker();
  const auto fingerprint = migrations_fingerprint(backend.app_dir, backend.layout, config::kVersion);
  if (!migrated || !fingerprint) {
    std::error_code ec;
    fs::remove(marker, ec);
  } else {
    // Without the marker the next start migrates again, which is safe.
    if (auto marked = platform::overwrite_file(marker, *fingerprint); !marked)
      backend.log->write("migrate: " + marker.string() + ": " + marked.error());
  }
  return migrated;
}

void migration_progress_loop(const backend::RunState& run, desktop::MainWindow* window, milliseconds interval,
                             MigrationProgress& progress) {
  // The wait between two showings ends early when the migration ends, so the start sequence
  // that joins this thread goes on at once.
  if (!run.migrating()) return;
  do {
    progress.with([&](const std::optional<MigrationStep>& step) {
      if (step) show_migration_progress(window, step->done, step->total);
    });
  } while (run.still_migrating_after(interval));
}

}  // namespace pk::backend
