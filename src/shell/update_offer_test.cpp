// The offer of an update with a recording tray, window, notifier, page and back end on the fake
// clock.
#include "shell/update_offer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <glib.h>

#include <condition_variable>
#include <thread>

#include "shell/notices.h"
#include "shell/shell_test_support.h"
#include "shell/update_flows.h"
#include "updates/testing/fake_clock.h"
#include "updates/testing/fake_updater.h"

namespace pk::shell {
namespace {

using ::testing::ElementsAre;
using testing::Calls;
using testing::wait_until;
using testing::ShellSandbox;

const updates::Release kRelease{.version = "0.11.0",
                                .notes = R"({"title":"Быстрее и тише","items":["a"]})",
                                .url = "https://updates.pelikord.example/f/p-0.11.0",
                                .signature = "sig"};

Prefs offer_prefs() {
  Prefs p = default_prefs();
  p.notify_updates = true;
  return p;
}

// A shell with its tray, the update state on a fake updater that finds kRelease, consent given,
// and hooks that write down what reaches the pages, the back end and the pre-download.
struct Offer {
  explicit Offer(Prefs prefs = offer_prefs())
      : box(std::move(prefs), nullptr, nullptr, std::make_shared<updates::UpdateState>(fake.factory(), std::nullopt)) {
    fake.checks = {std::optional<updates::Release>(kRelease)};
    tray = &box.with_tray();
    EXPECT_TRUE(update_prefs(box.core->prefs_store, [](PrefsFile& f) { f.notify_consent = true; }));
    hooks.clock = clock.clock();
    hooks.emit_page_event = [this](state::Core&, const nlohmann::json& payload) { record(page, payload.dump()); };
    hooks.report = [this](state::Core&, nlohmann::json payload) { record(backend, payload.dump()); };
    hooks.start_predownload = [this](const state::SharedCore&, updates::Release r) { record(predownloads, r.version); };
  }
  ~Offer() { EXPECT_TRUE(wait_until([&] { return !state().deferral_pending.load(); })); }

  updates::UpdateState& state() { return *box.core->update_state; }
  void check() { ASSERT_TRUE(run_update_check(box.core, hooks)); }
  Calls update_log() {
    Calls out;
    for (auto& l : box.log_lines())
      if (l.starts_with("update: ")) out.push_back(l);
    return out;
  }
  std::optional<std::string> notified() { return prefs_file_snapshot(box.core->prefs_store).update_notified; }
  Calls taken(Calls& calls) {
    std::lock_guard lock(mu);
    return calls;
  }
  void record(Calls& calls, std::string line) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(line));
  }

  updates::testing::FakeUpdater fake;
  ShellSandbox box;
  desktop::RecordingTray* tray = nullptr;
  updates::testing::FakeClock clock;
  UpdateHooks hooks;
  std::mutex mu;
  Calls page, backend, predownloads;
};

TEST(UpdateOffer, ThreeChecksOfOneReleaseLogAndReportOnceAndAnnounceOnce) {
  Offer o;
  for (int i = 0; i < 3; ++i) o.check();

  EXPECT_EQ(o.update_log(), (Calls{"update: есть 0.11.0", "update: предлагаю 0.11.0", "update: есть 0.11.0",
                                   "update: есть 0.11.0"}));
  EXPECT_EQ(o.backend, Calls{R"({"action":"shown","to_version":"0.11.0"})"});
  const std::string payload =
      R"({"notes":{"items":["a"],"title":"Быстрее и тише"},"title":"Быстрее и тише","version":"0.11.0"})";
  EXPECT_EQ(o.page, (Calls{payload, payload, payload}));
  EXPECT_THAT(o.box.notifier->shown(),
              ElementsAre(desktop::RecordingNotifier::Shown{"Доступна Pelikord 0.11.0", "Быстрее и тише",
                                                            {{"url", "/app/update"}}}));
  EXPECT_EQ(o.notified(), "0.11.0");
  // The entry goes in once; later offers only set its text again.
  const Calls tray = o.tray->take_calls();
  EXPECT_EQ(std::count(tray.begin(), tray.end(), "insert update 7"), 1);
  EXPECT_EQ(std::count(tray.begin(), tray.end(), "text update Доступна версия 0.11.0 — подробнее"), 3);
  EXPECT_TRUE(o.predownloads.empty());
}

TEST(UpdateOffer, AnOfferMadeOnTheMainThreadShowsItsNoticeFromAnother) {
  // skip_version and set_pref offer on the main thread; the notifier's bus calls wait for the
  // notification server, so the notice must leave that thread.
  Offer o;
  ASSERT_TRUE(g_main_context_acquire(g_main_context_default()));
  o.check();
  g_main_context_release(g_main_context_default());
  ASSERT_TRUE(wait_until([&] { return o.box.notifier->shown().size() == 1; }));
  ASSERT_TRUE(wait_until([&] { return o.notified() == "0.11.0"; }));
  const auto threads = o.box.notifier->show_threads();
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_NE(threads.front(), std::this_thread::get_id());
}

TEST(UpdateOffer, ASkippedOrVanishedReleaseOnlyWithdrawsTheEntry) {
  Offer o;
  o.check();
  o.tray->take_calls();
  o.state().check_state.with([](updates::CheckState& c) { c.skipped = "0.11.0"; });
  offer_update(o.box.core, o.hooks);
  EXPECT_EQ(o.tray->take_calls(), Calls{"remove update"});
  EXPECT_EQ(o.page.size(), 1u);
  EXPECT_EQ(o.box.notifier->shown().size(), 1u);

  // Another version skipped: offered again; then a check that finds none takes it away.
  o.state().check_state.with([](updates::CheckState& c) { c.skipped = "0.10.5"; });
  offer_update(o.box.core, o.hooks);
  EXPECT_THAT(o.tray->take_calls(), ::testing::Contains("insert update 7"));
  o.fake.checks = {std::optional<updates::Release>()};
  o.check();
  EXPECT_EQ(o.tray->take_calls(), Calls{"remove update"});
  EXPECT_EQ(o.page.size(), 2u);
}

TEST(UpdateOffer, NotesWithANumberForTitleGiveTheNumberToThePageAndTheGenericBody) {
  Offer o;
  o.fake.checks = {std::optional<updates::Release>(
      updates::Release{.version = "0.11.0", .notes = R"({"title":7})", .url = kRelease.url, .signature = "s"})};
  o.check();
  EXPECT_EQ(o.page, Calls{R"({"notes":{"title":7},"title":7,"version":"0.11.0"})"});
  ASSERT_EQ(o.box.notifier->shown().size(), 1u);
  EXPECT_EQ(o.box.notifier->shown()[0].body, "Посмотреть, что нового, и установить.");
}

TEST(UpdateOffer, WithAutomaticInstallationNothingIsLoggedOrReportedAndTheInstallerIsFetchedOnce) {
  Prefs prefs = offer_prefs();
  prefs.updates_install = true;
  Offer o(prefs);
  o.check();
  o.check();  // the first pre-download still runs: no second one
  EXPECT_EQ(o.update_log(), (Calls{"update: есть 0.11.0", "update: есть 0.11.0"}));
  EXPECT_TRUE(o.backend.empty());
  EXPECT_EQ(o.page.size(), 2u);
  EXPECT_EQ(o.predownloads, Calls{"0.11.0"});

  // Once the installer of the version is held, no new pre-download starts.
  o.state().predownload_running.store(false);
  o.state().predownloaded.set(updates::PredownloadedUpdate{.version = "0.11.0", .bytes = "x"});
  o.check();
  EXPECT_EQ(o.predownloads, Calls{"0.11.0"});
}

TEST(UpdateOffer, WhileTheWindowIsInFrontTheNoticeWaitsUntilItLeaves) {
  Offer o;
  o.box.window->show();
  o.box.window->set_focus(true);
  // The waiting thread's first sleep holds until the test has offered once more; during the
  // third the window loses the focus.
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  int sleeps = 0;
  o.hooks.clock.sleep = [&](std::chrono::milliseconds d) {
    o.clock.advance(d);
    std::unique_lock lock(mu);
    const int n = ++sleeps;
    if (n == 1) cv.wait(lock, [&] { return go; });
    if (n == 3) o.box.window->set_focus(false);
  };

  o.check();
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(mu);
    return sleeps == 1;
  }));
  o.check();
  EXPECT_TRUE(o.box.notifier->shown().empty());
  {
    std::lock_guard lock(mu);
    go = true;
  }
  cv.notify_all();

  ASSERT_TRUE(wait_until([&] { return o.box.notifier->shown().size() == 1; }));
  ASSERT_TRUE(wait_until([&] { return !o.state().deferral_pending.load(); }));
  EXPECT_EQ(o.clock.slept(), std::chrono::seconds(45));
  EXPECT_EQ(o.update_log(), (Calls{"update: есть 0.11.0", "update: предлагаю 0.11.0",
                                   "update: окно впереди — уведомлю о 0.11.0, когда уйдёт в фон",
                                   "update: есть 0.11.0"}));
  EXPECT_EQ(o.notified(), "0.11.0");
}

TEST(UpdateOffer, AWaitingNoticeGivesUpWhenTheReleaseIsGoneOrAfterADay) {
  Offer o;
  o.box.window->show();
  o.box.window->set_focus(true);
  o.check();
  ASSERT_TRUE(wait_until([&] { return !o.state().deferral_pending.load(); }));
  EXPECT_EQ(o.clock.slept(), std::chrono::seconds(86400));
  EXPECT_TRUE(o.box.notifier->shown().empty());

  o.hooks.clock.sleep = [&](std::chrono::milliseconds d) {
    o.clock.advance(d);
    o.state().check_state.with([](updates::CheckState& c) { c.available.reset(); });
  };
  const auto before = o.clock.slept();
  offer_update(o.box.core, o.hooks);
  ASSERT_TRUE(wait_until([&] { return !o.state().deferral_pending.load(); }));
  EXPECT_EQ(o.clock.slept() - before, std::chrono::seconds(15));
  EXPECT_TRUE(o.box.notifier->shown().empty());
  EXPECT_EQ(o.notified(), std::nullopt);
}

TEST(UpdateOffer, InQuietHoursTheNoticeIsHeldAndRecordedButNotWhenTheListIsFull) {
  Prefs prefs = offer_prefs();
  prefs.quiet_enabled = true;
  prefs.quiet_from = "22:00";
  prefs.quiet_to = "07:00";
  {
    Offer o(prefs);
    o.clock.minute = 23 * 60;
    o.check();
    EXPECT_TRUE(o.box.notifier->shown().empty());
    const auto held = o.box.core->held_notices.get();
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(*held[0], (Notice{"update", "Доступна Pelikord 0.11.0", "Быстрее и тише", "/app/update"}));
    EXPECT_EQ(o.notified(), "0.11.0");
  }
  {
    Offer o(prefs);
    o.clock.minute = 23 * 60;
    for (std::size_t i = 0; i < kMaxHeldNotices; ++i) EXPECT_TRUE(hold_notice(*o.box.core, Notice{.kind = "vip"}));
    o.check();
    EXPECT_EQ(o.box.core->held_notices.get().size(), kMaxHeldNotices);
    EXPECT_EQ(o.notified(), std::nullopt);  // dropped: announced at a later offer
  }
}

TEST(UpdateOffer, NoConsentOrAFailedShowRecordsNothing) {
  Offer o;
  ASSERT_TRUE(update_prefs(o.box.core->prefs_store, [](PrefsFile& f) { f.notify_consent = false; }));
  o.check();
  EXPECT_TRUE(o.box.notifier->shown().empty());
  EXPECT_EQ(o.notified(), std::nullopt);

  ASSERT_TRUE(update_prefs(o.box.core->prefs_store, [](PrefsFile& f) { f.notify_consent = true; }));
  o.box.notifier->fail_with("no server");
  o.check();
  EXPECT_EQ(o.notified(), std::nullopt);
  o.box.notifier->fail_with(std::nullopt);
  o.check();
  EXPECT_EQ(o.box.notifier->shown().size(), 1u);
  EXPECT_EQ(o.notified(), "0.11.0");
}

TEST(UpdateOffer, TheWindowIsInFrontOnlyFocusedVisibleAndNotMinimised) {
  desktop::RecordingMainWindow w;
  w.show();
  w.set_focus(true);
  EXPECT_TRUE(main_window_in_front(&w));
  const struct {
    const char* what;
    std::function<void(desktop::RecordingMainWindow&)> change;
  } cases[] = {
      {"no focus", [](auto& w) { w.set_focus(false); }},
      {"focus unknown", [](auto& w) { w.set_focus(std::nullopt); }},
      {"hidden", [](auto& w) { w.hide(); }},
      {"minimised", [](auto& w) { w.set_minimised(true); }},
      {"minimised unknown", [](auto& w) { w.set_minimised(std::nullopt); }},
  };
  for (const auto& c : cases) {
    desktop::RecordingMainWindow other;
    other.show();
    other.set_focus(true);
    c.change(other);
    EXPECT_FALSE(main_window_in_front(&other)) << c.what;
  }
  EXPECT_FALSE(main_window_in_front(nullptr));
}

}  // namespace
}  // namespace pk::shell
