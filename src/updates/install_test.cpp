// Download runs and the install flow on a fake updater, with every outside effect recorded.
#include "updates/install.h"

#include <gtest/gtest.h>

#include "update_flow_test_support.h"

namespace pk::updates {
namespace {

// The event of an install whose release is already known. When a check has to come first,
// "accepted" carries no "to_version".
const nlohmann::json kAccepted = {{"action", "accepted"}, {"to_version", "0.11.0"}};
const nlohmann::json kFailed = {{"action", "failed"}, {"error_code", "E_UPDATE_FAILED"}};

// Reads the figures through update_status, as a reader of the status gets them. Nothing means that
// no download is shown, which differs from a download with zero bytes done.
std::optional<DownloadProgress> download_of(const UpdateState& state) { return update_status(state).download; }

TEST(DownloadRuns, OnlyTheNewestRunChangesTheFigures) {
  UpdateFlow f;
  // The returned value identifies the run, and each later record call passes it back, which is how
  // a late call of an old run is told apart.
  const auto older = start_download_run(f.state);
  record_download_chunk(f.state, older, 10, 100);
  EXPECT_EQ(download_of(f.state), (DownloadProgress{.done = 10, .total = 100}));

  const auto newer = start_download_run(f.state);
  EXPECT_EQ(download_of(f.state), DownloadProgress{});  // every run starts from nothing
  // All four calls name the older run, so the newer run's figures must stay at their starting
  // values, and the release must not hide them.
  record_download_chunk(f.state, older, 5, 50);
  record_download_finished(f.state, older);
  record_predownloaded_use(f.state, older, 7);
  release_download_figures(f.state, older);
  EXPECT_EQ(download_of(f.state), DownloadProgress{});

  // Pieces add up (3 + 4 = 7), and a size that was not announced shows as a total of 0.
  record_download_chunk(f.state, newer, 3, std::nullopt);
  record_download_chunk(f.state, newer, 4, std::nullopt);
  EXPECT_EQ(download_of(f.state), (DownloadProgress{.done = 7, .total = 0}));
  record_download_finished(f.state, newer);
  EXPECT_EQ(download_of(f.state), (DownloadProgress{.done = 7, .finished = true}));
  // Releasing the newest run takes the figures away altogether, even after it has finished.
  release_download_figures(f.state, newer);
  EXPECT_EQ(download_of(f.state), std::nullopt);
}

TEST(InstallUpdate, DownloadsWithProgressStopsTheBackEndAndEndsOnceTheInstallerRuns) {
  // The served installer, "the installer's bytes", is 21 bytes long, so 21 is its true length.
  // Without an announced length the total stays 0 to the end.
  for (const std::optional<std::uint64_t> announced :
       {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(21)}) {
    SCOPED_TRACE(announced ? "with Content-Length" : "without Content-Length");
    UpdateFlow f;
    f.offer_release();
    f.set_prefs([](PrefsFile& p) { p.update_failures = 1; });
    f.fake.install_result = {};
    // Small pieces make progress visible: the snapshot below shows 4 of the 21 bytes.
    f.fake.piece = 4;
    f.fake.announced = announced;
    std::optional<UpdateStatus> mid;
    // Runs inside the download, so the status is captured while install() has not returned yet.
    f.fake.during_download = [&] { mid = update_status(f.state); };

    ASSERT_TRUE(f.install());
    ASSERT_TRUE(mid);
    EXPECT_TRUE(mid->installing);
    EXPECT_EQ(mid->download, (DownloadProgress{.done = 4, .total = announced.value_or(0)}));
    EXPECT_EQ(download_of(f.state), (DownloadProgress{.done = 21, .total = announced.value_or(0), .finished = true}));
    EXPECT_EQ(f.events, std::vector<nlohmann::json>{kAccepted});
    // No offer is put back into the tray after a successful hand-over.
    EXPECT_EQ(f.tray, (std::vector<std::string>{"Скачиваю обновление…", "Ставлю обновление…"}));
    EXPECT_EQ(f.log, (std::vector<std::string>{"update: скачиваю 0.11.0", "update: поставлено 0.11.0, перезапуск"}));
    ASSERT_EQ(f.fake.installs().size(), 1u);
    EXPECT_EQ(f.fake.installs()[0].version, "0.11.0");
    EXPECT_EQ(f.fake.installs()[0].bytes, "the installer's bytes");
    // The event must have settled before the stop, because a stopped back end could no longer
    // receive it.
    EXPECT_EQ(f.steps, (std::vector<std::string>{"settle", "stop"})) << "accepted reaches the back end first";
    EXPECT_EQ(f.exits, 1);
    EXPECT_EQ(f.restarts, 0);
    // The successful hand-over clears the earlier failure, from 1 to 0.
    EXPECT_EQ(f.stored_failures(), 0u);
    EXPECT_TRUE(f.state.installing.load());  // the process ends
  }
}

TEST(InstallUpdate, ASecondInstallIsRefusedWhileOneRuns) {
  UpdateFlow f;
  f.offer_release();
  f.fake.install_result = {};
  std::optional<std::expected<void, std::string>> second;
  // The second call is made from within the first one's download, which makes the overlap certain
  // without threads or timing.
  f.fake.during_download = [&] { second = f.install(); };

  ASSERT_TRUE(f.install());
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, std::unexpected(std::string("Обновление уже ставится")));
  // The refused call sends no event of its own, neither "accepted" nor "failed", so the events
  // still describe the first install alone.
  EXPECT_EQ(f.events, std::vector<nlohmann::json>{kAccepted});
  EXPECT_EQ(f.fake.downloads_run(), 1);
  EXPECT_EQ(f.fake.installs().size(), 1u);
}

TEST(InstallUpdate, WithoutAPendingReleaseItChecksFirst) {
  const struct {
    const char* what;
    // The outer error is a failed check, and an empty optional is a check that found nothing
    // newer.
    std::expected<std::optional<Release>, std::string> check;
    std::string error;
    std::vector<std::string> log;
  } cases[] = {
      {"no release", std::optional<Release>(), "Установлена последняя версия", {"update: версия последняя"}},
      {"server unreachable",
       std::unexpected(std::string("could not reach the update server: refused")),
       "could not reach the update server: refused",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UpdateFlow f;
    f.fake.checks = {c.check};
    // A failed check is answered with its own error text, while a check without a release gets a
    // fixed answer.
    EXPECT_EQ(f.install(), std::unexpected(c.error));
    EXPECT_EQ(f.fake.checks_run(), 1);
    EXPECT_EQ(f.log, c.log);
    // "accepted" goes out before the check, when no version is known yet, and "failed" then closes
    // it.
    EXPECT_EQ(f.events, (std::vector<nlohmann::json>{{{"action", "accepted"}}, kFailed}));
    EXPECT_EQ(f.tray, std::vector<std::string>{"offer none"});
    // The flag must be cleared on this path, or each later install would be refused as already
    // running.
    EXPECT_FALSE(f.state.installing.load());
    EXPECT_EQ(f.stops, 0);
  }
}

TEST(InstallUpdate, APendingReleaseIsCheckedForOnlyWhenMissing) {
  UpdateFlow f;
  // No offer_release here: the release comes from the check, and the same call goes on to install
  // it.
  f.fake.checks = {kRelease};
  f.fake.install_result = {};
  ASSERT_TRUE(f.install());
  EXPECT_EQ(f.fake.checks_run(), 1);
  EXPECT_EQ(f.offers, 1);
  EXPECT_EQ(f.fake.installs().size(), 1u);
}

TEST(InstallUpdate, TakesAPreDownloadedInstallerOfItsVersionOnly) {
  const struct {
    const char* held_version;
    bool used;
  } cases[] = {{"0.11.0", true}, {"0.10.5", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.held_version);
    UpdateFlow f;
    f.offer_release();
    f.fake.install_result = {};
    // The held bytes, "held ahead", are 10 long, which tells them from the 21 downloaded ones in
    // the figures below.
    f.state.predownloaded.set(testing::held_installer(c.held_version, "held ahead"));
    std::optional<DownloadProgress> at_start;
    f.fake.during_download = [&] { at_start = download_of(f.state); };

    ASSERT_TRUE(f.install());
    // The slot is empty in both cases, since an installer of another version is dropped, not put
    // back.
    EXPECT_FALSE(testing::held(f.state));
    ASSERT_EQ(f.fake.installs().size(), 1u);
    if (c.used) {
      EXPECT_EQ(f.fake.downloads_run(), 0);
      EXPECT_EQ(f.fake.installs()[0].bytes, "held ahead");
      // The held bytes are shown as a finished download of 10 out of 10, although no download ran.
      EXPECT_EQ(download_of(f.state), (DownloadProgress{.done = 10, .total = 10, .finished = true}));
      EXPECT_EQ(f.log, std::vector<std::string>{"update: поставлено 0.11.0, перезапуск"});
    } else {
      EXPECT_EQ(f.fake.downloads_run(), 1);
      // 21 and not 31: the 10 bytes of the dropped installer are not added.
      EXPECT_EQ(at_start, (DownloadProgress{.done = 21}));  // the dropped bytes count for nothing
      EXPECT_EQ(f.fake.installs()[0].bytes, "the installer's bytes");
      EXPECT_EQ(f.log.front(), "update: скачиваю 0.11.0");
    }
  }
}

TEST(InstallUpdate, AFailedDownloadRestoresTheOfferAndAFailedSignatureIsSaidAsSuch) {
  const struct {
    const char* error;
    // The user gets this text, while the log keeps the updater's own error.
    std::string answer;
    bool rejected;
  } cases[] = {
      {"the download server answered 404", "Не получилось скачать обновление. Проверьте подключение к интернету.", false},
      {testing::FakeUpdater::kUnverified, "Обновление не прошло проверку подписи и не будет установлено.", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    UpdateFlow f;
    f.offer_release();
    f.fake.download_result = std::unexpected(std::string(c.error));
    EXPECT_EQ(f.install(), std::unexpected(c.answer));
    EXPECT_EQ(f.log, (std::vector<std::string>{"update: скачиваю 0.11.0", std::string("update: ") + c.error}));
    EXPECT_EQ(f.events, (std::vector<nlohmann::json>{kAccepted, kFailed}));
    // The offer comes back, so the user can try again.
    EXPECT_EQ(f.tray, (std::vector<std::string>{"Скачиваю обновление…", "offer 0.11.0"}));
    EXPECT_EQ(download_of(f.state), std::nullopt);
    EXPECT_FALSE(f.state.installing.load());
    // The download fails before the back end is stopped, so it keeps running and no restart is
    // needed.
    EXPECT_EQ(f.stops, 0);
    EXPECT_TRUE(f.fake.installs().empty());
    // Only a failed signature marks the installer as rejected. A 404 says nothing about its bytes.
    EXPECT_EQ(pending_installer_rejected(f.state), c.rejected);
    // A manifest that offers another installer of the same version is offered again.
    Release other = kRelease;
    // The version stays 0.11.0, so a mark that went by version alone would wrongly cover this
    // installer too.
    other.signature = "another signature";
    f.offer_release(other);
    EXPECT_FALSE(pending_installer_rejected(f.state));
    f.offer_release();
    // The first installer is still known as rejected after the other one was offered in between.
    EXPECT_EQ(pending_installer_rejected(f.state), c.rejected);
  }
}

TEST(InstallUpdate, AFailedHandOverCountsAndRestarts) {
  UpdateFlow f;
  f.offer_release();
  f.set_prefs([](PrefsFile& p) { p.update_failures = 1; });
  f.fake.install_result = std::unexpected(std::string("could not start the installer: Exec format error"));
  EXPECT_FALSE(f.install());
  EXPECT_EQ(f.log.back(), "update: не поставилось: could not start the installer: Exec format error");
  // The stored failure plus this one, the count at which the install at quit refuses.
  EXPECT_EQ(f.stored_failures(), 2u);
  EXPECT_EQ(f.events, std::vector<nlohmann::json>{kAccepted});  // no "failed"
  EXPECT_EQ(f.stops, 1);
  // The back end was already stopped for the hand-over, so a restart brings the program back,
  // where a failed download just restores the offer.
  EXPECT_EQ(f.restarts, 1);
  EXPECT_EQ(f.exits, 0);
  // The flag stays set, unlike after a failed download, because this process is being replaced.
  EXPECT_TRUE(f.state.installing.load());
}

}  // namespace
}  // namespace pk::updates
