/*
 * Drives the tray's status cycle with statuses parsed from JSON and compares the calls that a
 * recording tray, window and launcher badge wrote down, in order. A status passes through
 * show_status into texts, icon, tooltip and badge, and stays in the core's tray_status, where a
 * later cycle and refresh_badge find it. The recorders forget their calls when take_calls reads
 * them, so each check sees only what came since the previous one; log lines pile up instead. The
 * last tests run the real loop against a fake back end.
 */
#include "shell/tray_status.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "backend/backend_test_support.h"
#include "core/i18n.h"
#include "core/png_test_support.h"
#include "desktop/recording_launcher_badge.h"
#include "shell/shell_test_support.h"
#include "shell/theme.h"
#include "shell/tray_icon.h"
#include "shell/tray_mark.h"

namespace pk::shell {
namespace {

using namespace std::chrono_literals;
using desktop::RecordingLauncherBadge;
using testing::Calls;
using testing::ShellSandbox;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A string that does not parse fails the test but does not stop it: the caller goes on with a
// default Status, and the message shows the JSON.
backend::Status st(std::string_view json) {
  auto s = backend::parse_status(json);
  EXPECT_TRUE(s) << json;
  return s.value_or(backend::Status{});
}

// A fixed instant instead of the real clock, so the time between two samples is exactly what a
// test adds to it.
const auto kNow = std::chrono::steady_clock::time_point{} + 1000s;

// The language is set before the tray is built, because the menu takes its first texts then. The
// window's calls from the setup are dropped, so that a test sees only its own.
struct Cycle : ShellSandbox {
  explicit Cycle(bool isolated = false) : ShellSandbox(default_prefs(), nullptr, nullptr, nullptr, nullptr, isolated) {
    set_language("ru");
    with_tray();
    window->take_calls();
  }
  void show(const std::optional<backend::Status>& status) { show_status(core, *handles(), status, kNow, &badge); }
  RecordingLauncherBadge badge;
};

// An equal status shown twice writes the three menu calls again, while the icon and the tooltip
// are left as they are.
TEST(StatusCycle, AStatusReachesEveryPartAndTheSameOneAgainOnlyTheText) {
  Cycle c;
  const auto status = st(R"({"percent":40,"done":40,"pending":60,"paused":false,"awaitingMe":2})");
  c.show(status);
  EXPECT_THAT(c.tray->take_calls(),
              ElementsAre("text pause Пауза забора", "enabled pause 1", "text status Разобрано 40% · в очереди 60",
                          "icon 36x36", "tooltip Pelikord — разбирает почту"));
  // An ASSERT, because the next line dereferences the pointer.
  ASSERT_TRUE(c.core->tray_status->last_status.get());
  EXPECT_EQ(*c.core->tray_status->last_status.get(), status);
  EXPECT_THAT(c.badge.take_calls(), ElementsAre("count 2"));
  EXPECT_THAT(c.log_lines(), IsEmpty()) << "the ordinary icon needs no change";
  EXPECT_THAT(c.window->take_calls(), IsEmpty());

  c.show(status);
  EXPECT_THAT(c.tray->take_calls(),
              ElementsAre("text pause Пауза забора", "enabled pause 1", "text status Разобрано 40% · в очереди 60"));
}

TEST(StatusCycle, WithoutAStatusOnlyTheStatusLineChanges) {
  Cycle c;
  c.show(st(R"({"pending":5,"awaitingMe":7})"));
  c.tray->take_calls();
  c.badge.take_calls();
  // No status is not an empty status: the last one stays in core with its 7 awaiting, and the
  // badge gets neither a count nor a clear.
  c.show(std::nullopt);
  EXPECT_THAT(c.tray->take_calls(), ElementsAre("text status Ход разбора неизвестен"));
  EXPECT_THAT(c.badge.take_calls(), IsEmpty());
  EXPECT_EQ(c.core->tray_status->last_status.get()->awaiting_me, 7);
}

TEST(StatusCycle, WhileAnotherProgramHoldsTheBackEndsPortTheStatusLineSaysSo) {
  Cycle c;
  c.core->backend->port_taken.store(true);
  c.show(st(R"({"percent":40,"pending":60})"));  // the command's status: the rest of the tray follows it
  EXPECT_THAT(c.tray->take_calls(), ElementsAre("text pause Пауза забора", "enabled pause 1",
                                                "text status Порт Pelikord занят другой программой", "icon 36x36",
                                                "tooltip Pelikord — разбирает почту"));
  // The port text also replaces the line for an unknown status, so it depends on the flag alone
  // and not on whether a status came.
  c.show(std::nullopt);
  EXPECT_THAT(c.tray->take_calls(), ElementsAre("text status Порт Pelikord занят другой программой"));
  c.core->backend->port_taken.store(false);
  c.show(st(R"({"percent":40,"pending":60})"));
  EXPECT_THAT(c.tray->take_calls(), ::testing::Contains("text status Разобрано 40% · в очереди 60"));
}

TEST(StatusCycle, WhileAToggleRunsThePauseItemIsLeftAlone) {
  Cycle c;
  c.handles()->pause_busy.store(true);
  c.show(st(R"({"paused":true})"));
  EXPECT_THAT(c.tray->take_calls(), ElementsAre("text status На паузе", "icon 36x36", "tooltip Pelikord — на паузе или ждёт"));
  // The cycle must not store the pause state either while the flag is up, even though this status
  // says paused.
  EXPECT_EQ(c.handles()->pause_state.get(), std::nullopt);
}

TEST(StatusCycle, TheEstimateFollowsTheSamplesKeptInCore) {
  Cycle c;
  // In 120 s done grows by 50, which is 25 a minute, and 100 pending then take 4 minutes. With the
  // 10 failed counted as well it is 30 a minute and 3.3 minutes, which reads as 4 only when
  // rounded up. The badge pointer may be null.
  show_status(c.core, *c.handles(), st(R"({"percent":1,"done":0,"pending":100})"), kNow, nullptr);
  show_status(c.core, *c.handles(), st(R"({"percent":2,"done":50,"failed":10,"pending":100})"), kNow + 120s, nullptr);
  EXPECT_EQ(c.tray->entries()[1].text, "Разобрано 2% · ~4 мин");
  EXPECT_EQ(c.core->tray_status->eta_samples.get().size(), 2u);
}

TEST(StatusCycle, HolidayIconOnTrayAndWindowOnceAndTheOrdinaryOneBack) {
  Cycle c(/*isolated=*/true);
  const RgbaImage picture = pk::testing::solid_image(4, 4, 200, 0, 0);
  pk::testing::write_text(c.data_dir / "themes" / "icon-ny.png", pk::testing::encode_png(picture));
  const std::string icon = (c.data_dir / "themes" / "icon-ny.png").string();
  const auto holiday = st(R"({"pending":1,"theme":{"id":"ny","icon":")" + icon + R"("}})");

  c.show(holiday);
  // The log names the picture by a hash of its decoded pixels, not of the bytes of the PNG file.
  const std::string fingerprint = fnv1a64_hex(picture.pixels);
  EXPECT_THAT(c.log_lines(), ElementsAre("holiday icon: ny", "tray icon: " + fingerprint));
  // The window gets the picture as it is, 4x4, while the tray gets it with the state's mark drawn
  // on it.
  EXPECT_THAT(c.window->take_calls(), ElementsAre("icon 4x4"));
  EXPECT_EQ(c.tray->icon().pixels, tray_picture(picture, TrayState::working).pixels)
      << "the mark drawn again on the holiday picture";
  EXPECT_EQ(c.handles()->drawn_state, 0);

  c.show(holiday);
  EXPECT_EQ(c.log_lines().size(), 2u) << "the same path: nothing reloaded or logged";
  EXPECT_THAT(c.window->take_calls(), IsEmpty());

  c.tray->take_calls();
  // A status without a theme brings the ordinary picture back. The log now has four lines because
  // log_lines does not clear what it returned before.
  c.show(st(R"({"pending":1})"));
  EXPECT_THAT(c.log_lines(), ElementsAre("holiday icon: ny", "tray icon: " + fingerprint, "holiday icon: обычный",
                                         "tray icon: " + fnv1a64_hex(tray_icon_image().pixels)));
  EXPECT_THAT(c.window->take_calls(), ElementsAre("icon default"));
  EXPECT_EQ(c.tray->icon().pixels, tray_picture(tray_icon_image(), TrayState::working).pixels);
}

// The two files fail at different steps: the first is a valid picture under a name that is not
// accepted, the second has an accepted name but claims 30000 x 30000 pixels, 3.6 GB at four bytes
// each.
TEST(StatusCycle, AnIconThatFailsIsTheOrdinaryOneAndIsNotReadAgain) {
  Cycle c;
  const auto themes = c.data_dir / "themes";
  pk::testing::write_text(themes / "holiday.png", pk::testing::encode_png(pk::testing::solid_image(2, 2, 1, 2, 3)));
  pk::testing::write_text(themes / "icon-huge.png", pk::testing::png_claiming(30000, 30000));
  // A name that is not used: the key stays empty, as at the start, so nothing changes.
  c.show(st(R"({"theme":{"id":"x","icon":")" + (themes / "holiday.png").string() + R"("}})"));
  EXPECT_THAT(c.log_lines(), IsEmpty());
  // A candidate that does not decode: the key changes, so the ordinary icon is logged, once.
  const auto huge = st(R"({"theme":{"id":"x","icon":")" + (themes / "icon-huge.png").string() + R"("}})");
  c.show(huge);
  // The failed path is remembered as the key, so this second cycle adds neither a log line nor a
  // window call to those checked below.
  c.show(huge);
  EXPECT_THAT(c.log_lines(), ElementsAre("holiday icon: обычный"));
  EXPECT_THAT(c.window->take_calls(), ElementsAre("icon default"));
}

TEST(RefreshBadge, TheAwaitingCountWhenTheSwitchIsOn) {
  const struct {
    bool dock_badge;
    std::optional<std::int64_t> awaiting;  // nothing: no status read yet
    const char* call;
  } cases[] = {
      {true, 7, "count 7"}, {true, 0, "clear"}, {true, -1, "clear"}, {false, 7, "clear"}, {true, std::nullopt, "clear"},
  };
  for (const auto& c : cases) {
    Prefs prefs = default_prefs();
    prefs.dock_badge = c.dock_badge;
    ShellSandbox s(prefs);
    // For the case without a value the stored pointer stays null, which must clear the badge just
    // as a count of zero or below does.
    if (c.awaiting) s.core->tray_status->last_status.set(std::make_shared<const backend::Status>(backend::Status{.awaiting_me = *c.awaiting}));
    RecordingLauncherBadge badge;
    refresh_badge(*s.core, badge);
    EXPECT_THAT(badge.take_calls(), ElementsAre(c.call));
  }
  // Without a main window nothing is set.
  ShellSandbox s;
  // The sandbox comes with a window, so this core is put together by hand from its parts and
  // leaves the window out.
  auto core = std::make_shared<Core>(CoreParts{.layout = s.core->layout,
                                                         .log = s.core->log,
                                                         .backend = s.core->backend,
                                                         .prefs_store = PrefsStore(s.tmp.path() / "p.json", PrefsFile{})});
  RecordingLauncherBadge badge;
  refresh_badge(*core, badge);
  EXPECT_THAT(badge.take_calls(), IsEmpty());
}

TEST(StatusLoop, AWakeStartsTheNextCycleAtOnceAndTheStopEndsTheLoop) {
  set_language("ru");
  backend::test_support::BackendSandbox b;
  // With an hour between cycles, a second fetch during the test can come only from the wake.
  b.backend->timings.status_wait = std::chrono::hours(1);
  ShellSandbox s(default_prefs(), nullptr, b.backend);
  auto& tray = s.with_tray();
  auto badge = std::make_shared<RecordingLauncherBadge>();
  // Up to the join the checks are EXPECT and not ASSERT: an early return would destroy a joinable
  // thread, which terminates the process.
  std::thread loop([&] { run_tray_status_loop(s.core, badge); });
  const auto cycles = [&] { return fixtures::journal_events(b.data, "start", "status").size(); };
  // The order of the two conditions matters: take_calls empties the record, so it is asked only
  // once the fetch is in the journal, and again until the badge call has come.
  EXPECT_TRUE(testing::wait_until([&] { return cycles() == 1 && badge->take_calls().size() == 1; }));
  EXPECT_EQ(tray.entries()[1].text, "Разобрано 40% · в очереди 60");
  s.handles()->wake.notify(b.backend->wake);
  EXPECT_TRUE(testing::wait_until([&] { return cycles() == 2; }));
  backend::stop_backend(*b.backend, [] { return false; });
  loop.join();  // the stop ends the hour's wait at once, without a third fetch
  EXPECT_EQ(cycles(), 2u);
}

TEST(StatusLoop, WithoutATrayTheLoopEndsAtOnce) {
  ShellSandbox s;
  // The loop runs on the test's own thread, so returning at all is the main check; a loop that
  // went on would hang here.
  run_tray_status_loop(s.core, nullptr);
  EXPECT_THAT(s.log_lines(), IsEmpty());
}

}  // namespace
}  // namespace pk::shell
