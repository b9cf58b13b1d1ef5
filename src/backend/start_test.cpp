#include "backend/start.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <future>

#include "backend/backend_test_support.h"
#include "backend/migrate.h"
#include "backend/stop.h"
#include "config/identity.h"
#include "core/i18n.h"
#include "core/prefs.h"
#include "desktop/recording_main_window.h"
#include "platform/files.h"
#include "platform/job.h"
#include "platform/testing/test_paths.h"
#include "backend/start_page.h"

namespace pk::backend {
namespace {

using namespace test_support;
using desktop::RecordingMainWindow;
using fixtures::journal_events;
using nlohmann::json;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using Calls = std::vector<std::string>;

std::string stage(const std::string& text, std::string_view kind = kStageWork) {
  return "run_script " + stage_script(text, kind);
}
const std::string kLeaving = "run_script " + std::string(kLeavingScript);
const std::string kPreparing = stage("Готовлю базу…");
const std::string kStarting = stage("Запускаю…");
const std::string kOpening = stage("Открываю…");
const std::string kMigrationFailed = stage(
    "Pelikord не запустился: не получилось подготовить базу. Перезапустите приложение; если не поможет — «Справка → "
    "Сообщить о проблеме».",
    kStageError);
const std::string kRetryStage =
    "run_script " + stage_script_with_retry("Страница Pelikord не отвечает. Нажмите «Попробовать снова» или "
                                                   "перезапустите приложение; если не поможет — «Справка → Сообщить о "
                                                   "проблеме».",
                                                   "Попробовать снова");

BackendTimings start_timings() {
  BackendTimings t = fast_timings();
  t.port_wait = 5s;
  t.port_rewait = 50ms;
  t.migration_progress = 10ms;
  t.migration_end_pause = 10ms;
  t.selftest_delay = 10ms;
  return t;
}

// What the hooks saw; shared with the threads the start leaves running.
struct HookLog {
  std::mutex mutex;
  std::vector<std::string> tray_statuses;
  std::atomic<int> quits{0}, notification_loops{0}, status_loops{0}, menu_dumps{0}, answers{0};
  std::vector<std::string> statuses() {
    std::lock_guard lock(mutex);
    return tray_statuses;
  }
};

// One start of the back end on the staged fake: its own Backend (a new port), run state and
// preferences over the sandbox's folders, run on a thread of its own.
class StartRun {
 public:
  struct Options {
    std::optional<std::string> last_seen;
    std::optional<std::string> pending_route;
    bool no_database_yet = false;
    bool start_hidden = false;
    bool window_shown = true;
    bool isolated = false;
  };

  StartRun(const fs::path& root, const fs::path& data, BackendTimings timings, Options o)
      : backend(make_backend({root / "res", DataLayout(data), fixtures::free_loopback_port(), kTestToken, std::nullopt,
                              std::nullopt, timings})),
        window(std::make_shared<RecordingMainWindow>()) {
    PrefsFile prefs;
    prefs.last_seen_version = o.last_seen;
    prefs_store = std::make_shared<PrefsStore>(data / "app-prefs.json", prefs);
    run_state = std::make_shared<backend::RunState>(o.pending_route, o.window_shown);
    StartHooks hooks;
    hooks.request_quit = [h = hooks_seen] { ++h->quits; };
    hooks.set_tray_status = [h = hooks_seen](const std::string& text) {
      std::lock_guard lock(h->mutex);
      h->tray_statuses.push_back(text);
    };
    // As the shell opens a page: the leave hook, the navigation, the window brought forward.
    hooks.open_page = [this](const std::string& route) {
      window->run_script(std::string(kLeavingScript));
      window->navigate(url(route));
      run_state->mark_window_shown();
      window->present();
    };
    hooks.notification_loop = [h = hooks_seen] { ++h->notification_loops; };
    hooks.backend_answers = [h = hooks_seen] { ++h->answers; };
    hooks.dump_menus = [h = hooks_seen] { ++h->menu_dumps; };
    hooks.status_loop = [h = hooks_seen] { ++h->status_loops; };
    done = std::async(std::launch::async, [start = BackendStart{.crash_flag = data / "crash.flag",
                                                                .backend = backend,
                                                                .window = window,
                                                                .run = run_state,
                                                                .prefs = prefs_store,
                                                                .isolated = o.isolated,
                                                                .no_database_yet = o.no_database_yet,
                                                                .start_hidden = o.start_hidden,
                                                                .hooks = std::move(hooks)}]() mutable {
      start_backend(std::move(start));
    });
  }
  ~StartRun() {
    stop_backend(*backend, [] { return false; });
    if (done.valid()) done.wait();
  }

  // Whether the sequence has ended within the limit.
  bool ends_within(std::chrono::milliseconds limit) { return done.wait_for(limit) == std::future_status::ready; }
  std::string url(const std::string& route) const { return "http://127.0.0.1:" + std::to_string(backend->address->port()) + route; }

  std::shared_ptr<Backend> backend;
  std::shared_ptr<RecordingMainWindow> window;
  std::shared_ptr<backend::RunState> run_state;
  std::shared_ptr<PrefsStore> prefs_store;
  std::shared_ptr<HookLog> hooks_seen = std::make_shared<HookLog>();
  std::future<void> done;
};

class StartBackend : public ::testing::Test {
 protected:
  void TearDown() override {
    runs.clear();
    // The children and the event commands the runs left behind end before the folders go.
    fixtures::wait_until([] { return platform::job_groups().empty(); }, 5s);
  }
  StartRun& start(StartRun::Options o, BackendTimings timings = start_timings()) {
    runs.push_back(std::make_unique<StartRun>(s.dir.path(), s.data, timings, o));
    return *runs.back();
  }
  // The journal's index of the first line with this event and command.
  std::optional<std::size_t> journal_index(const std::string& ev, const std::string& cmd) {
    const auto lines = fixtures::read_journal(s.data);
    for (std::size_t i = 0; i < lines.size(); ++i)
      if (lines[i].value("ev", "") == ev && lines[i].value("cmd", "") == cmd) return i;
    return std::nullopt;
  }
  std::optional<std::string> stored_last_seen() {
    const auto file = prefs_file_from_json(fixtures::read_file(s.data / "app-prefs.json"));
    return file ? file->last_seen_version : std::nullopt;
  }

  BackendSandbox s{start_timings()};
  std::vector<std::unique_ptr<StartRun>> runs;
};

// The calls with runs of the same call folded into one, so the progress loop's repeats do not count.
Calls folded(Calls calls) {
  calls.erase(std::unique(calls.begin(), calls.end()), calls.end());
  return calls;
}

TEST_F(StartBackend, FirstStartMigratesWithProgressThenOpensThePendingRoute) {
  fixtures::write_scenario(s.data, {{"migrate", {{"lineDelayMs", 30}}}});
  StartRun& run = start({.pending_route = "/app/today", .no_database_yet = true});
  ASSERT_TRUE(run.ends_within(20s));

  EXPECT_THAT(folded(run.window->calls()),
              ElementsAre(kPreparing, migration_progress_call(0, 3), migration_progress_call(1, 3), migration_progress_call(2, 3), migration_progress_call(3, 3),
                          kStarting, kOpening, kLeaving, "navigate " + run.url("/app/today"), "present"));
  // The progress loop showed the latest step again while the command was quiet (in one of the
  // command's pauses at least: a loaded machine can hold the loop back through any one of them).
  const Calls calls = run.window->calls();
  std::ptrdiff_t progress_calls = 0;
  for (std::uint32_t done = 0; done <= 3; ++done)
    progress_calls += std::count(calls.begin(), calls.end(), migration_progress_call(done, 3));
  EXPECT_GT(progress_calls, 4);

  EXPECT_TRUE(run.run_state->backend_ready());
  EXPECT_FALSE(run.run_state->migrating());
  EXPECT_EQ(run.run_state->pending_route(), std::nullopt);
  EXPECT_EQ(run.hooks_seen->answers.load(), 1);
  // First start: the version is stored, no what's-new page.
  EXPECT_EQ(stored_last_seen(), config::kVersion);
  const auto lines = log_lines(s.data);
  EXPECT_THAT(lines, Contains("migrate: done"));
  EXPECT_THAT(lines, Contains("ready"));
  EXPECT_THAT(lines, Not(Contains("whats-new: показываю")));
  EXPECT_TRUE(database_up_to_date(run.backend->app_dir, DataLayout(s.data), config::kVersion));

  // serve and worker start only once the migration has ended.
  ASSERT_TRUE(fixtures::wait_until([&] { return journal_index("start", "worker").has_value(); }));
  EXPECT_LT(journal_index("exit", "migrate"), journal_index("start", "serve"));
  EXPECT_LT(journal_index("exit", "migrate"), journal_index("start", "worker"));
  // The lifecycle thread reports the launch and starts the status loop; the poller runs.
  EXPECT_TRUE(fixtures::wait_until([&] { return run.hooks_seen->status_loops == 1; }));
  EXPECT_TRUE(fixtures::wait_until([&] { return !journal_events(s.data, "event").empty(); }));
  EXPECT_EQ(journal_events(s.data, "event").at(0)["name"], "app_launch");
  EXPECT_EQ(run.hooks_seen->notification_loops, 1);
  EXPECT_EQ(run.hooks_seen->menu_dumps, 0);  // not an isolated run
  EXPECT_THAT(run.hooks_seen->statuses(), IsEmpty());
}

TEST_F(StartBackend, AFailedMigrationShowsTheErrorAndStartsNoServe) {
  fixtures::write_scenario(s.data, {{"migrate", {{"exitCode", 1}}}});
  StartRun& run = start({});
  ASSERT_TRUE(run.ends_within(20s));

  const Calls calls = folded(run.window->calls());
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls.front(), kPreparing);
  EXPECT_THAT(Calls(calls.end() - 2, calls.end()), ElementsAre(kMigrationFailed, "show"));
  EXPECT_THAT(calls, Not(Contains(kStarting)));
  EXPECT_THAT(log_lines(s.data), Contains("migrate завершился с кодом Some(1)"));
  EXPECT_THAT(run.hooks_seen->statuses(), ElementsAre("Не запустился"));
  EXPECT_FALSE(run.run_state->backend_ready());
  EXPECT_FALSE(fs::exists(s.data / "schema.ok"));
  EXPECT_THAT(journal_events(s.data, "start", "serve"), IsEmpty());
  EXPECT_THAT(journal_events(s.data, "start", "worker"), IsEmpty());
  EXPECT_FALSE(slot_of(*run.backend->component("serve")));
  EXPECT_EQ(run.hooks_seen->notification_loops, 0);
}

// The UI language for one test, Russian again after it.
struct InLanguage {
  explicit InLanguage(const char* code) {
    load_translations(pk::testing::fake_backend_app_dir());
    set_language(code);
  }
  ~InLanguage() { set_language("ru"); }
};

// A log folder that takes no file for the children (here a folder where serve's log should be):
// the start page shows the error at once instead of "Запускаю…", and nothing is started. The tray
// gets its text as written, to put in the language of the moment (English here), now and after a
// change.
TEST_F(StartBackend, ALogFolderThatTakesNoChildsLogShowsTheErrorAndStartsNothing) {
  const InLanguage english("en");
  fs::create_directories(s.data / "log" / "serve.log");
  StartRun& run = start({});
  ASSERT_TRUE(run.ends_within(20s));

  const Calls calls = folded(run.window->calls());
  ASSERT_GE(calls.size(), 2u);
  EXPECT_THAT(Calls(calls.end() - 2, calls.end()),
              ElementsAre(stage("Pelikord did not start: the logs could not be written to the data folder. Check the "
                                "free disk space and the folder's permissions and restart the app; if that does not "
                                "help, use “Help → Report a problem”.",
                                kStageError),
                          "show"));
  EXPECT_THAT(calls, Not(Contains(kStarting)));
  EXPECT_THAT(calls, Not(Contains(kPreparing)));
  EXPECT_THAT(log_lines(s.data), Contains("log: " + (s.data / "log" / "serve.log").string() + ": Is a directory"));
  EXPECT_THAT(run.hooks_seen->statuses(), ElementsAre("Не запустился"));
  EXPECT_FALSE(run.run_state->backend_ready());
  EXPECT_THAT(journal_events(s.data, "start", "migrate"), IsEmpty());
  EXPECT_THAT(journal_events(s.data, "start", "serve"), IsEmpty());
  EXPECT_THAT(journal_events(s.data, "start", "worker"), IsEmpty());
}

// Without php/php or without app/ beside the program the start page says the back end is missing
// there (a restart would not help), in the UI language; nothing runs, and the tray's text is
// handed over as written.
TEST_F(StartBackend, AMissingBackEndIsNamedOnTheStartPageAndNothingIsStarted) {
  const InLanguage english("en");
  const fs::path res = s.dir.path() / "res";
  const std::string missing_stage =
      stage("Pelikord did not start: its back end is missing beside the program (php/php and the folder app/ are "
            "needed in the folder " + res.string() + "). Install Pelikord again; if that does not help, use “Help → "
            "Report a problem”.",
            kStageError);
  const fs::path php_target = fs::read_symlink(res / "php" / "php");
  const struct {
    const char* name;
    std::function<void()> remove, restore;
    std::string line;
  } cases[] = {
      {"no php/php", [&] { fs::remove(res / "php" / "php"); },
       [&] { fs::create_symlink(php_target, res / "php" / "php"); },
       "start: рядом с программой нет бэкенда: не найден php/php (" + (res / "php" / "php").string() + ")"},
      {"no app/", [&] { fs::rename(res / "app", res / "app-away"); }, [&] { fs::rename(res / "app-away", res / "app"); },
       "start: рядом с программой нет бэкенда: не найдена папка app/ (" + (res / "app").string() + ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.remove();
    StartRun& run = start({});
    ASSERT_TRUE(run.ends_within(20s));
    c.restore();
    const Calls calls = folded(run.window->calls());
    ASSERT_GE(calls.size(), 2u);
    EXPECT_THAT(Calls(calls.end() - 2, calls.end()), ElementsAre(missing_stage, "show"));
    EXPECT_THAT(calls, Not(Contains(kPreparing)));
    EXPECT_THAT(log_lines(s.data), Contains(c.line));
    EXPECT_THAT(run.hooks_seen->statuses(), ElementsAre("Не запустился"));
    EXPECT_FALSE(run.run_state->backend_ready());
  }
  EXPECT_THAT(journal_events(s.data, "start", "migrate"), IsEmpty());
  EXPECT_THAT(journal_events(s.data, "start", "serve"), IsEmpty());
}

TEST_F(StartBackend, AQuitAskedForDuringTheMigrationWaitsForItsEndAndStartsNothing) {
  fixtures::write_scenario(s.data, {{"migrate", {{"holdMs", 300}, {"exitCode", 1}}}});
  StartRun& run = start({});
  ASSERT_TRUE(fixtures::wait_until([&] { return !journal_events(s.data, "start", "migrate").empty(); }));
  EXPECT_TRUE(run.run_state->migrating());
  EXPECT_EQ(run.run_state->begin_quit(), backend::QuitStep::deferred);
  ASSERT_TRUE(run.ends_within(20s));
  EXPECT_EQ(run.hooks_seen->quits, 1);
  EXPECT_EQ(journal_events(s.data, "exit", "migrate").size(), 1u);  // ran to its end
  // Neither the migration's error nor any child after it.
  EXPECT_THAT(run.window->calls(), Not(Contains(kMigrationFailed)));
  EXPECT_THAT(log_lines(s.data), Not(Contains("migrate завершился с кодом Some(1)")));
  EXPECT_THAT(run.hooks_seen->statuses(), IsEmpty());
  EXPECT_THAT(journal_events(s.data, "start", "serve"), IsEmpty());
}

TEST_F(StartBackend, SchemaOkSkipsTheNextMigrationAndAChangedMigrationsFolderRunsItAgain) {
  {
    StartRun& first = start({});
    ASSERT_TRUE(first.ends_within(20s));
    EXPECT_EQ(journal_events(s.data, "start", "migrate").size(), 1u);
    runs.clear();
  }
  {
    StartRun& second = start({.last_seen = config::kVersion});
    ASSERT_TRUE(second.ends_within(20s));
    EXPECT_EQ(journal_events(s.data, "start", "migrate").size(), 1u);
    EXPECT_THAT(log_lines(s.data), Contains("migrate: база этой версии, пропускаю"));
    EXPECT_THAT(folded(second.window->calls()),
                ElementsAre(kPreparing, kStarting, kOpening, kLeaving, "navigate " + second.url("/"), "present"));
    runs.clear();
  }
  ASSERT_TRUE(platform::overwrite_file(migrations_folder(s.backend->app_dir) / "0004_next.sql", ""));
  StartRun& third = start({.last_seen = config::kVersion});
  ASSERT_TRUE(third.ends_within(20s));
  EXPECT_EQ(journal_events(s.data, "start", "migrate").size(), 2u);
  EXPECT_THAT(third.window->calls(), Contains(migration_progress_call(3, 3)));
}

TEST_F(StartBackend, ASilentServeGetsTheRetryAndARetryStartsItAgainAtOnce) {
  // The first serve never gets to listening; any later one listens at once.
  fixtures::write_scenario(s.data, {{"serve", {{"listenDelayMsByStart", {600000}}, {"listenDelayMs", 0}}}});
  BackendTimings t = start_timings();
  t.port_wait = 400ms;
  t.backoff_first = 60s;  // without the retry's restart, the next serve would come only after this
  StartRun& run = start({.last_seen = config::kVersion}, t);

  ASSERT_TRUE(fixtures::wait_until([&] { return log_has(s.data, "serve: порт не ответил за 30 с"); }));
  ASSERT_TRUE(fixtures::wait_until([&] {
    const Calls calls = run.window->calls();
    return !calls.empty() && calls.back() == "show";
  }));
  Calls calls = folded(run.window->calls());
  EXPECT_EQ(calls.at(calls.size() - 2), kRetryStage);
  // The tray's status follows the retry page; on a slow machine it may still be on its way.
  ASSERT_TRUE(fixtures::wait_until([&] { return !run.hooks_seen->statuses().empty(); }));
  EXPECT_THAT(run.hooks_seen->statuses(), ElementsAre("Не отвечает — откройте Pelikord"));
  // Without a retry it keeps waiting on the same server.
  EXPECT_FALSE(run.ends_within(300ms));
  EXPECT_FALSE(run.run_state->backend_ready());
  // On a loaded machine the first serve may journal its start only after the wait has passed.
  ASSERT_TRUE(fixtures::wait_until([&] { return !journal_events(s.data, "start", "serve").empty(); }));
  const auto first = journal_events(s.data, "start", "serve").at(0)["pid"].get<std::uint32_t>();

  run.window->take_calls();
  const auto asked = std::chrono::steady_clock::now();
  run.run_state->request_retry();
  ASSERT_TRUE(run.ends_within(45s));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, t.backoff_first);
  EXPECT_FALSE(run.run_state->take_retry());  // taken
  EXPECT_TRUE(gone_soon(first));
  ASSERT_EQ(journal_events(s.data, "listening").size(), 1u);
  EXPECT_EQ(journal_events(s.data, "start", "serve").size(), 2u);
  EXPECT_THAT(folded(run.window->calls()), ElementsAre(kStarting, kOpening, kLeaving, "navigate " + run.url("/"), "present"));
  const auto lines = log_lines(s.data);
  const auto retry = std::find(lines.begin(), lines.end(), "serve: «Повторить» — перезапускаю");
  ASSERT_NE(retry, lines.end());
  EXPECT_NE(std::find(retry, lines.end(), "serve: порт ответил позже"), lines.end());
  EXPECT_TRUE(run.run_state->backend_ready());
}

TEST_F(StartBackend, QuittingWhileTheRetryIsOfferedEndsWithoutAPage) {
  fixtures::write_scenario(s.data, {{"serve", {{"neverListen", true}}}});
  BackendTimings t = start_timings();
  t.port_wait = 300ms;
  StartRun& run = start({}, t);
  ASSERT_TRUE(fixtures::wait_until([&] { return log_has(s.data, "serve: порт не ответил за 30 с"); }));
  stop_backend(*run.backend, [] { return false; });
  ASSERT_TRUE(run.ends_within(5s));
  EXPECT_FALSE(run.run_state->backend_ready());
  for (const auto& call : run.window->calls()) EXPECT_FALSE(call.starts_with("navigate")) << call;
}

// A stop while the start waits for serve's port ends the wait at once: the start says nothing of
// a silent port, shows no retry and no window, and tells nobody that serve answers.
TEST_F(StartBackend, AStopDuringTheWaitForThePortEndsTheStartAtOnce) {
  fixtures::write_scenario(s.data, {{"serve", {{"neverListen", true}}}});
  BackendTimings t = start_timings();
  t.port_wait = 120s;
  StartRun& run = start({}, t);
  ASSERT_TRUE(fixtures::wait_until([&] { return !journal_events(s.data, "start", "serve").empty(); }, 30s));
  EXPECT_FALSE(run.ends_within(200ms));
  stop_backend(*run.backend, [] { return false; });
  ASSERT_TRUE(run.ends_within(30s)) << "the start still waits for the port after the stop";
  EXPECT_FALSE(log_has(s.data, "serve: порт не ответил за 30 с"));
  EXPECT_TRUE(run.hooks_seen->statuses().empty());
  EXPECT_EQ(run.hooks_seen->answers.load(), 0);
  for (const auto& call : run.window->calls()) {
    EXPECT_NE(call, "show");
    EXPECT_NE(call, kRetryStage);
  }
}

TEST(WhatsNewRoute, StoredVersionAgainstTheRunningOne) {
  struct Case {
    std::optional<std::string> stored;
    bool no_database_yet;
    std::optional<std::string> route;
  };
  const std::vector<Case> cases = {
      {std::nullopt, false, "/app/whats-new"},  // preferences lost, database kept
      {std::nullopt, true, std::nullopt},       // first start
      {"0.10.0", false, std::nullopt},
      {"0.9.3", false, "/app/whats-new?from=0.9.3"},
      {"0.9.3", true, "/app/whats-new?from=0.9.3"},
      {"0.11.0", false, std::nullopt},  // a downgrade
      {"v0.9", false, "/app/whats-new?from=v0.9"},
      {"0.9.3 beta&next=/x#y\\z", false, "/app/whats-new?from=0.9.3+beta%26next%3D%2Fx%23y%5Cz"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(whats_new_route(c.stored, "0.10.0", c.no_database_yet), c.route) << c.stored.value_or("<absent>");
}

TEST_F(StartBackend, AnUpgradeOpensWhatsNewWithTheOldVersionEncodedAndKeepsThePendingRoute) {
  StartRun& run = start({.last_seen = "0.9.3&x=1", .pending_route = "/app/inbox"});
  ASSERT_TRUE(run.ends_within(20s));
  const Calls calls = run.window->calls();
  EXPECT_THAT(calls, Contains("navigate " + run.url("/app/whats-new?from=0.9.3%26x%3D1")));
  EXPECT_THAT(log_lines(s.data), Contains("whats-new: показываю"));
  EXPECT_EQ(run.run_state->pending_route(), "/app/inbox");
  EXPECT_EQ(stored_last_seen(), config::kVersion);
  // The lifecycle thread tells the back end of the update.
  ASSERT_TRUE(fixtures::wait_until([&] {
    for (const auto& e : journal_events(s.data, "event"))
      if (e["name"] == "update") return true;
    return false;
  }));
}

TEST_F(StartBackend, AHiddenStartLoadsTheFirstPageWithoutShowingTheWindow) {
  StartRun& hidden = start({.last_seen = config::kVersion, .start_hidden = true, .window_shown = false});
  ASSERT_TRUE(hidden.ends_within(20s));
  const Calls calls = folded(hidden.window->calls());
  ASSERT_GE(calls.size(), 2u);
  EXPECT_THAT(Calls(calls.end() - 2, calls.end()), ElementsAre(kOpening, "navigate " + hidden.url("/")));
  EXPECT_FALSE(hidden.window->is_visible());
  EXPECT_FALSE(hidden.run_state->window_shown());
  runs.clear();

  // Opened from the tray before the back end was ready: the page comes with the leave hook and
  // the window is shown and focused.
  StartRun& opened = start({.last_seen = config::kVersion, .start_hidden = true, .window_shown = true});
  ASSERT_TRUE(opened.ends_within(20s));
  EXPECT_THAT(folded(opened.window->calls()),
              ElementsAre(kPreparing, kStarting, kOpening, kLeaving, "navigate " + opened.url("/"), "present"));
}

TEST_F(StartBackend, AnIsolatedRunDumpsTheMenusAndRunsTheSelfTestScript) {
  ASSERT_TRUE(platform::overwrite_file(s.dir.path() / "selftest.js", "window.selftestRan = true;"));
  ASSERT_EQ(::setenv("PELIKORD_DESKTOP_SELFTEST_JS", (s.dir.path() / "selftest.js").c_str(), 1), 0);
  StartRun& run = start({.last_seen = config::kVersion, .isolated = true});
  ASSERT_TRUE(run.ends_within(20s));
  ::unsetenv("PELIKORD_DESKTOP_SELFTEST_JS");
  EXPECT_EQ(run.hooks_seen->menu_dumps, 1);
  EXPECT_EQ(run.window->calls().back(), "run_script window.selftestRan = true;");
  const auto lines = log_lines(s.data);
  const auto ready = std::find(lines.begin(), lines.end(), "ready");
  ASSERT_NE(ready, lines.end());
  EXPECT_NE(std::find(ready, lines.end(), "selftest: выполняю скрипт"), lines.end());
  runs.clear();

  // A script file that cannot be read: nothing is run and nothing logged.
  ASSERT_EQ(::setenv("PELIKORD_DESKTOP_SELFTEST_JS", (s.dir.path() / "missing.js").c_str(), 1), 0);
  StartRun& missing = start({.last_seen = config::kVersion, .isolated = true});
  ASSERT_TRUE(missing.ends_within(20s));
  ::unsetenv("PELIKORD_DESKTOP_SELFTEST_JS");
  EXPECT_EQ(missing.window->calls().back(), "present");
  const auto after = log_lines(s.data);
  EXPECT_EQ(std::count(after.begin(), after.end(), "selftest: выполняю скрипт"), 1);
}

}  // namespace
}  // namespace pk::backend
