#include "backend/migrate.h"

#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "backend/commands.h"
#include "backend/run_state.h"
#include "backend/backend_test_support.h"
#include "config/identity.h"
#include "desktop/recording_main_window.h"
#include "platform/files.h"
#include "backend/start_page.h"

namespace pk::backend {
namespace {

using namespace test_support;
using desktop::RecordingMainWindow;
using fixtures::journal_events;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;


std::string creation_ns(const fs::path& file) { return std::to_string(platform::file_times(file).value().created_ns.value()); }

TEST(MigrationFile, NameRules) {
  struct Case {
    std::string name;
    bool counted;
  };
  const std::vector<Case> cases = {
      {"0001_init.sql", true}, {".sql", true},       {"x.sql", true},        {"0004_x.SQL", false},
      {"sql", false},          {"a.sq", false},      {"a.sql.bak", false},   {"\xff\xfe.sql", false},
      {"миграция.sql", true},  {"0002 .sql", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_migration_file(c.name), c.counted) << c.name;
}

class Fingerprint : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto staged = fixtures::stage_fake_backend(dir.path() / "res");
    ASSERT_TRUE(staged) << staged.error();
    app = staged->app_dir;
    fixtures::prepare_data_dir(data);
  }
  fixtures::TempDir dir{"pk-fingerprint"};
  fs::path app;
  fs::path data = dir.path() / "data";
};

TEST_F(Fingerprint, VersionCountLastNameAndTheDatabasesCreationTime) {
  // No database yet: no fingerprint, so the migration runs.
  EXPECT_EQ(migrations_fingerprint(app, DataLayout(data), "0.10.0"), std::nullopt);
  ASSERT_TRUE(platform::overwrite_file(data / "pelikord.sqlite", ""));
  const std::string created = creation_ns(data / "pelikord.sqlite");
  EXPECT_EQ(migrations_fingerprint(app, DataLayout(data), "0.10.0"), "0.10.0 3 0003_last.sql " + created + " 0\n");

  // A folder ending in .sql counts, an upper-case .SQL does not; the last name in byte order wins.
  fs::create_directory(migrations_folder(app) / "0005_folder.sql");
  ASSERT_TRUE(platform::overwrite_file(migrations_folder(app) / "0009_upper.SQL", ""));
  ASSERT_TRUE(platform::overwrite_file(migrations_folder(app) / "0004_x.sql", ""));
  EXPECT_EQ(migrations_fingerprint(app, DataLayout(data), "0.10.1"), "0.10.1 5 0005_folder.sql " + created + " 0\n");

  // Written later than the database, the data file does not change it: the creation time counts.
  ASSERT_TRUE(platform::append_to_file(data / "pelikord.sqlite", "rows"));
  EXPECT_EQ(migrations_fingerprint(app, DataLayout(data), "0.10.1"), "0.10.1 5 0005_folder.sql " + created + " 0\n");
}

TEST_F(Fingerprint, TheModificationTimeStandsInWhereNoCreationTimeIsKept) {
  using Times = std::expected<platform::FileTimes, std::string>;
  struct Case {
    Times database;
    std::optional<std::string> fingerprint;
  };
  const std::vector<Case> cases = {
      {platform::FileTimes{std::nullopt, 1234}, "0.10.0 3 0003_last.sql 1234 0\n"},
      {platform::FileTimes{77, 1234}, "0.10.0 3 0003_last.sql 77 0\n"},
      {platform::FileTimes{std::nullopt, 0}, "0.10.0 3 0003_last.sql 0 0\n"},
      {platform::FileTimes{std::nullopt, -5}, std::nullopt},
      {platform::FileTimes{-5, 1234}, std::nullopt},
      {Times(std::unexpected("No such file or directory")), std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(migrations_fingerprint(app, cases[i].database, "0.10.0"), cases[i].fingerprint) << "case " << i;
}

TEST_F(Fingerprint, NoneWithoutMigrationFilesOrTheirFolder) {
  ASSERT_TRUE(platform::overwrite_file(data / "pelikord.sqlite", ""));
  for (const auto& entry : fs::directory_iterator(migrations_folder(app))) fs::remove(entry.path());
  ASSERT_TRUE(platform::overwrite_file(migrations_folder(app) / "README", ""));
  EXPECT_EQ(migrations_fingerprint(app, DataLayout(data), "0.10.0"), std::nullopt);
  fs::remove_all(migrations_folder(app));
  EXPECT_EQ(migrations_fingerprint(app, DataLayout(data), "0.10.0"), std::nullopt);
}

TEST_F(Fingerprint, UpToDateOnlyWhenSchemaOkHoldsItExactly) {
  ASSERT_TRUE(platform::overwrite_file(data / "pelikord.sqlite", ""));
  const std::string fp = *migrations_fingerprint(app, DataLayout(data), "0.10.0");
  EXPECT_FALSE(database_up_to_date(app, DataLayout(data), "0.10.0"));  // no schema.ok
  ASSERT_TRUE(platform::overwrite_file(data / "schema.ok", fp));
  EXPECT_TRUE(database_up_to_date(app, DataLayout(data), "0.10.0"));
  EXPECT_FALSE(database_up_to_date(app, DataLayout(data), "0.10.1"));  // a new version
  ASSERT_TRUE(platform::overwrite_file(data / "schema.ok", fp.substr(0, fp.size() - 1)));  // without its newline
  EXPECT_FALSE(database_up_to_date(app, DataLayout(data), "0.10.0"));
}

TEST(ProgressLine, Pieces) {
  struct Case {
    std::string line;
    std::optional<MigrationStep> step;
  };
  const std::vector<Case> cases = {
      {"progress 3 10", MigrationStep{3, 10}},
      {"progress +3 +10", MigrationStep{3, 10}},
      {"progress 3 10 more pieces", MigrationStep{3, 10}},
      {"progress 3 10 ", MigrationStep{3, 10}},
      {"progress 4294967295 0", MigrationStep{4294967295u, 0}},
      {"progress  3 10", std::nullopt},  // an empty first piece
      {"progress 3  10", std::nullopt},
      {"progress 3", std::nullopt},
      {"progress 3 ", std::nullopt},
      {"progress 3 x", std::nullopt},
      {"progress -1 2", std::nullopt},
      {"progress ++1 2", std::nullopt},
      {"progress + 2", std::nullopt},
      {"progress 4294967296 5", std::nullopt},
      {"progress 0x1 2", std::nullopt},
      {"Progress 1 2", std::nullopt},
      {"progress", std::nullopt},
      {" progress 1 2", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_progress_line(c.line), c.step) << c.line;
}

class Migrate : public ::testing::Test {
 protected:
  // The error text of the migration, nothing after a success.
  std::optional<std::string> migrate(bool up_to_date = false) {
    const auto migrated = migrate_database(*s.backend, &window, progress, up_to_date);
    if (migrated) return std::nullopt;
    return migrated.error();
  }
  BackendSandbox s;
  RecordingMainWindow window;
  MigrationProgress progress;
};

TEST_F(Migrate, ProgressLinesReachThePageOthersTheLogAndSchemaOkRecordsTheRun) {
  fixtures::write_scenario(s.data, {{"migrate",
                                     {{"lines", {"progress 3 10", "progress 4 10", "done", "progress  1 2", "  ",
                                                 "\tпоследняя строка\r"}},
                                      {"stderr", {"to the command log"}}}}});
  EXPECT_EQ(migrate(), std::nullopt);
  EXPECT_THAT(window.calls(), ElementsAre(migration_progress_call(3, 10), migration_progress_call(4, 10)));
  EXPECT_EQ(progress.get(), (MigrationStep{4, 10}));
  EXPECT_THAT(log_lines(s.data), ElementsAre("migrate: done", "migrate: progress  1 2", "migrate: последняя строка"));
  EXPECT_THAT(fixtures::read_file(s.data / "log" / "migrate.log"), ::testing::HasSubstr("to the command log"));

  const auto starts = journal_events(s.data, "start", "migrate");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0]["args"], json({"--progress"}));
  // The fake made the database; schema.ok holds the fingerprint taken after the run.
  EXPECT_EQ(fixtures::read_file(s.data / "schema.ok"),
            migrations_fingerprint(s.backend->app_dir, DataLayout(s.data), config::kVersion).value());
  EXPECT_TRUE(database_up_to_date(s.backend->app_dir, DataLayout(s.data), config::kVersion));
}

TEST_F(Migrate, UpToDateRunsNothingAndLeavesSchemaOk) {
  ASSERT_TRUE(platform::overwrite_file(s.data / "schema.ok", "kept\n"));
  EXPECT_EQ(migrate(true), std::nullopt);
  EXPECT_THAT(log_lines(s.data), ElementsAre("migrate: база этой версии, пропускаю"));
  EXPECT_THAT(journal_events(s.data, "start"), IsEmpty());
  EXPECT_EQ(fixtures::read_file(s.data / "schema.ok"), "kept\n");
  EXPECT_THAT(window.calls(), IsEmpty());
}

TEST_F(Migrate, FailuresRemoveSchemaOk) {
  struct Case {
    json scenario;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"migrate", {{"exitCode", 2}}}}, "migrate завершился с кодом Some(2)"},
      {{{"migrate", {{"exitCode", 1}, {"lines", json::array()}}}}, "migrate завершился с кодом Some(1)"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(platform::overwrite_file(s.data / "schema.ok", "old\n"));
    fixtures::write_scenario(s.data, c.scenario);
    EXPECT_EQ(migrate(), c.error);
    EXPECT_FALSE(fs::exists(s.data / "schema.ok"));
  }

  // A migration that succeeds without a database to examine leaves no schema.ok either.
  ASSERT_TRUE(platform::overwrite_file(s.data / "schema.ok", "old\n"));
  fixtures::write_scenario(s.data, {{"migrate", {{"createDb", false}}}});
  fs::remove(s.data / "pelikord.sqlite");
  EXPECT_EQ(migrate(), std::nullopt);
  EXPECT_FALSE(fs::exists(s.data / "schema.ok"));
}

TEST_F(Migrate, ACommandThatCannotStartIsPhpNotStarted) {
  ASSERT_TRUE(platform::overwrite_file(s.data / "schema.ok", "old\n"));
  // The command log cannot be opened: a folder stands where the file should be.
  fs::create_directories(s.data / "log" / "migrate.log");
  EXPECT_EQ(migrate(), "не запустился php: Is a directory");
  EXPECT_FALSE(fs::exists(s.data / "schema.ok"));
  fs::remove(s.data / "log" / "migrate.log");

  fs::remove(s.backend->php_exe);
  EXPECT_THAT(migrate().value_or(""), ::testing::StartsWith("не запустился php: "));
  EXPECT_THAT(journal_events(s.data, "start"), IsEmpty());
}

TEST_F(Migrate, OnceTheStopHasBegunTheMigrationStartsNothing) {
  ASSERT_TRUE(platform::overwrite_file(s.data / "schema.ok", "old\n"));
  stop_backend(*s.backend, [] { return false; });
  EXPECT_EQ(migrate(), "не запустился php: бэкенд останавливается");
  EXPECT_FALSE(fs::exists(s.data / "schema.ok"));
  EXPECT_THAT(journal_events(s.data, "start"), IsEmpty());
}

TEST_F(Migrate, AFloodAfterAnUnreadableLineIsDrainedToTheCommandsEnd) {
  // After the line that is not UTF-8 no line is read any more, while the command goes on writing
  // far more than a pipe holds; it must still reach its end and be waited for.
  fixtures::write_scenario(s.data, {{"migrate",
                                     {{"lines", {"progress 1 2"}},
                                      {"rawStdoutHex", "ff0a70726f6772657373203220320a"},  // "\xff\n", "progress 2 2\n"
                                      {"floodBytes", 8 << 20},
                                      {"exitCode", 3}}}});
  auto done = std::async(std::launch::async, [&] { return migrate(); });
  if (done.wait_for(30s) != std::future_status::ready) {
    // Let the step end, so the test reports instead of hanging.
    for (const auto& start : journal_events(s.data, "start", "migrate"))
      platform::kill_process_tree(start["pid"].get<std::uint32_t>());
    FAIL() << "the migration step hangs on a command that floods its output";
  }
  EXPECT_EQ(done.get(), "migrate завершился с кодом Some(3)");
  EXPECT_THAT(window.calls(), ElementsAre(migration_progress_call(1, 2)));
  EXPECT_THAT(log_lines(s.data), IsEmpty());
  EXPECT_EQ(journal_events(s.data, "exit", "migrate").at(0)["code"], 3);
}

// Output whose line never ends (progress written with "\r" alone, or no line ends at all) is
// kept up to the cap that a command's output has, then only drained: the command still runs to
// its end, and the log says why the rest was not read.
TEST_F(Migrate, ALineThatNeverEndsIsCappedAndTheRestDrained) {
  const std::string cap_line = "migrate: a line of the output is larger than " +
                               std::to_string(kMaxCommandOutputBytes) + " bytes; the rest is not read";
  for (const char* flood : {"progress 2 3\r", "x"}) {
    SCOPED_TRACE(::testing::PrintToString(std::string(flood)));
    BackendSandbox t;
    fixtures::write_scenario(t.data, {{"migrate",
                                       {{"lines", {"progress 1 3"}},
                                        {"floodText", flood},
                                        {"floodBytes", kMaxCommandOutputBytes + (2 << 20)},
                                        {"exitCode", 0}}}});
    RecordingMainWindow seen;
    MigrationProgress step;
    const auto migrated = migrate_database(*t.backend, &seen, step, false);
    EXPECT_TRUE(migrated) << migrated.error();
    EXPECT_THAT(seen.calls(), ElementsAre(migration_progress_call(1, 3)));
    EXPECT_THAT(log_lines(t.data), ElementsAre(cap_line));
    EXPECT_EQ(journal_events(t.data, "exit", "migrate").at(0)["code"], 0);
  }
}

// A migration that a signal ends gives 128 + the signal's number, as a command does.
TEST_F(Migrate, ASignalEndsItWithTheCodeACommandGives) {
  ASSERT_TRUE(platform::overwrite_file(s.data / "schema.ok", "old\n"));
  fixtures::write_scenario(s.data, {{"migrate", {{"lines", {"progress 1 3"}}, {"holdMs", 60000}}}});
  auto done = std::async(std::launch::async, [&] { return migrate(); });
  ASSERT_TRUE(fixtures::wait_until([&] { return !journal_events(s.data, "start", "migrate").empty(); }));
  ASSERT_EQ(::kill(journal_events(s.data, "start", "migrate").at(0)["pid"].get<pid_t>(), SIGKILL), 0);
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(done.get(), "migrate завершился с кодом Some(137)");
  EXPECT_FALSE(fs::exists(s.data / "schema.ok"));
}

TEST(MigrationProgressLoop, RepeatsTheLatestStepWhileMigratingAndEndsWithTheFlag) {
  auto window = std::make_shared<RecordingMainWindow>();
  backend::RunState run;
  MigrationProgress progress;
  run.begin_migration();
  std::thread loop([&] { migration_progress_loop(run, window.get(), 5ms, progress); });
  // Nothing to show before the first progress line.
  EXPECT_FALSE(fixtures::wait_until([&] { return !window->calls().empty(); }, 50ms));
  progress.set(MigrationStep{2, 5});
  ASSERT_TRUE(fixtures::wait_until([&] { return window->calls().size() >= 3; }));
  (void)run.end_migration();
  loop.join();
  const auto calls = window->calls();
  EXPECT_THAT(calls, ::testing::Each(migration_progress_call(2, 5)));
}

// The start joins the progress thread after the migration: the thread must not sit out its wait.
TEST(MigrationProgressLoop, EndsWhenTheMigrationEndsInsteadOfWaitingOutItsInterval) {
  // What the thread uses, kept alive by its own share should it have to be left running.
  struct Loop {
    backend::RunState run;
    MigrationProgress progress;
    RecordingMainWindow window;
    std::atomic<bool> ended{false};
  };
  const auto l = std::make_shared<Loop>();
  l->progress.set(MigrationStep{1, 3});
  l->run.begin_migration();
  std::thread loop([l] {
    migration_progress_loop(l->run, &l->window, std::chrono::hours(1), l->progress);
    l->ended = true;
  });
  // The first showing comes at once; then the thread waits its (hour-long) interval.
  ASSERT_TRUE(fixtures::wait_until([&] { return l->window.calls().size() == 1; }));
  EXPECT_FALSE(l->ended.load());
  (void)l->run.end_migration();
  if (!fixtures::wait_until([&] { return l->ended.load(); }, 30s)) {
    loop.detach();
    FAIL() << "the progress thread waits out its interval after the migration has ended";
  }
  loop.join();
  EXPECT_THAT(l->window.calls(), ElementsAre(migration_progress_call(1, 3)));
}

}  // namespace
}  // namespace pk::backend
