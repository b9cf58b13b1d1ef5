// The offer of an update with a recording tray, window and notifier, the fake back end and the fake
// updater, on the fake clock.
#include "shell/update_offer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <glib.h>

#include <condition_variable>
#include <thread>

#include "backend/backend_test_support.h"
#include "shell/notices.h"
#include "shell/shell_test_support.h"
#include "shell/update_flows.h"
#include "updates/testing/fake_update_clock.h"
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

// A shell with its tray on the fake back end, the update state on a fake updater that finds
// kRelease and downloads its installer, consent given, and the fake clock.
struct Offer {
  explicit Offer(Prefs prefs = offer_prefs())
      : box(std::move(prefs), nullptr, b.backend, std::make_shared<updates::UpdateState>(fake.factory(), std::nullopt)) {
    fake.checks = {std::optional<updates::Release>(kRelease)};
    fake.download_result = std::string("installer");
    tray = &box.with_tray();
    EXPECT_TRUE(update_prefs(box.core->prefs_store, [](PrefsFile& f) { f.notify_consent = true; }));
  }
  ~Offer() {
    EXPECT_TRUE(wait_until([&] { return !state().deferral_pending.load() && !state().notice_runs.running(); }));
  }

  updates::UpdateState& state() { return *box.core->update_state; }
  void check() { ASSERT_TRUE(run_update_check(box.core, update_clock)); }
  // The payloads of update-available the main window was given, once the main loop has run
  // what was posted to it.
  Calls page() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    const std::string prefix = "event update-available ";
    Calls out;
    for (const auto& call : box.window->calls())
      if (call.starts_with(prefix)) out.push_back(call.substr(prefix.size()));
    return out;
  }
  // The payloads of the back-end event "update", once there are n of them.
  Calls backend(std::size_t n) {
    Calls out;
    wait_until([&] {
      out.clear();
      for (const auto& e : fixtures::journal_events(b.data, "event"))
        if (e["name"] == "update") out.push_back(e["payloadRaw"]);
      return out.size() >= n;
    });
    return out;
  }
  Calls update_log() {
    Calls out;
    for (auto& l : box.log_lines())
      if (l.starts_with("update: ")) out.push_back(l);
    return out;
  }
  std::optional<std::string> notified() { return prefs_file_snapshot(box.core->prefs_store).update_notified; }

  updates::testing::FakeUpdater fake;
  backend::test_support::BackendSandbox b;
  ShellSandbox box;
  desktop::RecordingTray* tray = nullptr;
  updates::testing::FakeClock clock;
  updates::UpdateClock update_clock = clock.clock();
};

TEST(UpdateOffer, ThreeChecksOfOneReleaseLogAndReportOnceAndAnnounceOnce) {
  Offer o;
  for (int i = 0; i < 3; ++i) o.check();

  EXPECT_EQ(o.update_log(), (Calls{"update: есть 0.11.0", "update: предлагаю 0.11.0", "update: есть 0.11.0",
                                   "update: есть 0.11.0"}));
  EXPECT_EQ(o.backend(1), Calls{R"({"action":"shown","to_version":"0.11.0"})"});
  const std::string payload =
      R"({"notes":{"items":["a"],"title":"Быстрее и тише"},"title":"Быстрее и тише","version":"0.11.0"})";
  EXPECT_EQ(o.page(), (Calls{payload, payload, payload}));
  EXPECT_THAT(o.box.notifier->shown(),
              ElementsAre(desktop::RecordingNotifier::Shown{"Доступна Pelikord 0.11.0", "Быстрее и тише",
                                                            {{"url", "/app/update"}}}));
  EXPECT_EQ(o.notified(), "0.11.0");
  // The entry goes in once; later offers only set its text again.
  const Calls tray = o.tray->take_calls();
  EXPECT_EQ(std::count(tray.begin(), tray.end(), "insert update 7"), 1);
  EXPECT_EQ(std::count(tray.begin(), tray.end(), "text update Доступна версия 0.11.0 — подробнее"), 3);
  EXPECT_EQ(o.fake.downloads_run(), 0);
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

TEST(UpdateOffer, OffersInARowOnTheMainThreadGiveOneNoticeFromOneThread) {
  // A page calling set_pref or skip_version in a loop offers again and again on the main thread
  // while the notification server is slow to answer.
  Offer o;
  o.check();  // off the main thread: the notice is shown at once
  ASSERT_EQ(o.box.notifier->shown().size(), 1u);
  ASSERT_TRUE(update_prefs(o.box.core->prefs_store, [](PrefsFile& f) { f.update_notified.reset(); }));
  o.box.notifier->hold(true);
  ASSERT_TRUE(g_main_context_acquire(g_main_context_default()));
  for (int i = 0; i < 50; ++i) offer_update(o.box.core, o.update_clock);
  g_main_context_release(g_main_context_default());
  ASSERT_TRUE(wait_until([&] { return o.box.notifier->waiting() >= 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // room for any second notice to queue up
  EXPECT_EQ(o.box.notifier->waiting(), 1u) << "one notice in flight";
  o.box.notifier->hold(false);
  ASSERT_TRUE(wait_until([&] { return !o.state().notice_runs.running(); }));
  EXPECT_EQ(o.box.notifier->shown().size(), 2u) << "the offers after the first one's start found it announced";
  EXPECT_EQ(o.notified(), "0.11.0");
}

TEST(UpdateOffer, AReleaseWhoseInstallerFailedItsSignatureCheckIsNotOfferedUntilAnotherInstaller) {
  Offer o;
  o.check();
  o.tray->take_calls();
  updates::reject_installer(o.state(), kRelease);
  ASSERT_TRUE(update_prefs(o.box.core->prefs_store, [](PrefsFile& f) { f.update_notified.reset(); }));
  o.check();
  EXPECT_EQ(o.tray->take_calls(), Calls{"remove update"});
  EXPECT_EQ(o.page().size(), 1u) << "no update-available for it";
  EXPECT_EQ(o.box.notifier->shown().size(), 1u);

  // The manifest offers another installer of the same version: offered again.
  updates::Release other = kRelease;
  other.signature = "another signature";
  o.fake.checks = {std::optional<updates::Release>(other)};
  o.check();
  EXPECT_THAT(o.tray->take_calls(), ::testing::Contains("insert update 7"));
  EXPECT_EQ(o.page().size(), 2u);
  EXPECT_EQ(o.box.notifier->shown().size(), 2u);
}

TEST(UpdateOffer, ASkippedOrVanishedReleaseOnlyWithdrawsTheEntry) {
  Offer o;
  o.check();
  o.tray->take_calls();
  o.state().check_state.with([](updates::CheckState& c) { c.skipped = "0.11.0"; });
  offer_update(o.box.core, o.update_clock);
  EXPECT_EQ(o.tray->take_calls(), Calls{"remove update"});
  EXPECT_EQ(o.page().size(), 1u);
  EXPECT_EQ(o.box.notifier->shown().size(), 1u);

  // Another version skipped: offered again; then a check that finds none takes it away.
  o.state().check_state.with([](updates::CheckState& c) { c.skipped = "0.10.5"; });
  offer_update(o.box.core, o.update_clock);
  EXPECT_THAT(o.tray->take_calls(), ::testing::Contains("insert update 7"));
  o.fake.checks = {std::optional<updates::Release>()};
  o.check();
  EXPECT_EQ(o.tray->take_calls(), Calls{"remove update"});
  EXPECT_EQ(o.page().size(), 2u);
}

TEST(UpdateOffer, NotesWithANumberForTitleGiveTheNumberToThePageAndTheGenericBody) {
  Offer o;
  o.fake.checks = {std::optional<updates::Release>(
      updates::Release{.version = "0.11.0", .notes = R"({"title":7})", .url = kRelease.url, .signature = "s"})};
  o.check();
  EXPECT_EQ(o.page(), Calls{R"({"notes":{"title":7},"title":7,"version":"0.11.0"})"});
  ASSERT_EQ(o.box.notifier->shown().size(), 1u);
  EXPECT_EQ(o.box.notifier->shown()[0].body, "Посмотреть, что нового, и установить.");
}

TEST(UpdateOffer, WithAutomaticInstallationNothingIsLoggedOrReportedAndTheInstallerIsFetchedOnce) {
  Prefs prefs = offer_prefs();
  prefs.updates_install = true;
  Offer o(prefs);
  // The first download holds until the second check is done.
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  o.fake.during_download = [&] {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return go; });
  };
  o.check();
  ASSERT_TRUE(wait_until([&] { return o.fake.downloads_run() == 1; }));
  o.check();  // the first pre-download still runs: no second one
  {
    std::lock_guard lock(mu);
    go = true;
  }
  cv.notify_all();
  ASSERT_TRUE(wait_until([&] { return !o.state().predownload_running.load(); }));
  EXPECT_EQ(o.update_log(), (Calls{"update: есть 0.11.0", "update: скачиваю заранее 0.11.0", "update: есть 0.11.0"}));
  EXPECT_EQ(o.page().size(), 2u);
  EXPECT_EQ(o.fake.downloads_run(), 1);
  const auto held = updates::testing::held(o.state());
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->version, "0.11.0");

  // Once the installer of the version is held, no new pre-download starts.
  o.check();
  EXPECT_FALSE(o.state().predownload_running.load());
  EXPECT_EQ(o.fake.downloads_run(), 1);
  EXPECT_TRUE(fixtures::journal_events(o.b.data, "event").empty());  // nothing reported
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
  o.update_clock.sleep = [&](std::chrono::milliseconds d) {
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

  o.update_clock.sleep = [&](std::chrono::milliseconds d) {
    o.clock.advance(d);
    o.state().check_state.with([](updates::CheckState& c) { c.available.reset(); });
  };
  const auto before = o.clock.slept();
  offer_update(o.box.core, o.update_clock);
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
    const auto held = o.box.core->notices->held.get();
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0], (Notice{"update", "Доступна Pelikord 0.11.0", "Быстрее и тише", "/app/update"}));
    EXPECT_EQ(o.notified(), "0.11.0");
  }
  {
    Offer o(prefs);
    o.clock.minute = 23 * 60;
    for (std::size_t i = 0; i < kMaxHeldNotices; ++i) EXPECT_TRUE(hold_notice(*o.box.core, Notice{.kind = "vip"}));
    o.check();
    EXPECT_EQ(o.box.core->notices->held.get().size(), kMaxHeldNotices);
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
