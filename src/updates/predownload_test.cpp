// The pre-download: when the offer starts one, and what a run leaves behind.
#include "updates/predownload.h"

#include <gtest/gtest.h>

#include "update_flow_test_support.h"

namespace pk::updates {
namespace {

// The pending release is kRelease, version 0.11.0, so a held 0.10.5 does not stop a download while
// a held 0.11.0 does.
TEST(Predownload, TheOfferStartsOneOnlyWhenNeeded) {
  const struct {
    const char* what;
    bool updates_install;
    bool pending;
    std::optional<std::string> held;
    bool running;
    bool starts;
  } cases[] = {
      {"a release to fetch", true, true, std::nullopt, false, true},
      {"an older installer held", true, true, "0.10.5", false, true},
      {"automatic installation off", false, true, std::nullopt, false, false},
      {"no release", true, false, std::nullopt, false, false},
      {"its installer already held", true, true, "0.11.0", false, false},
      {"one already running", true, true, std::nullopt, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UpdateFlow f;
    if (c.pending) f.offer_release();
    if (c.held) f.state.predownloaded.set(testing::held_installer(*c.held));
    f.state.predownload_running.store(c.running);
    const auto turn = take_predownload_turn(f.state, c.updates_install);
    EXPECT_EQ(turn, c.starts ? std::optional(kRelease) : std::nullopt);
    // The flag ends up set either because this call took it or because it was set before; a
    // refused turn must neither take nor clear it.
    EXPECT_EQ(f.state.predownload_running.load(), c.starts || c.running);
  }
}

TEST(Predownload, KeepsTheInstallerAndShowsItsProgressWhileItRuns) {
  UpdateFlow f;
  // Set by hand because the run is called directly, without the turn that normally takes the flag;
  // the last assertion then shows that the run clears it.
  f.state.predownload_running.store(true);
  f.state.predownloaded.set(testing::held_installer("0.10.5", "older"));
  // The body is 21 bytes, so it arrives as pieces of 5, 5, 5, 5 and 1. The hook runs after the
  // first piece, hence 5 of 21 in the status taken there.
  f.fake.piece = 5;
  f.fake.announced = 21;
  std::optional<UpdateStatus> mid;
  f.fake.during_download = [&] { mid = update_status(f.state); };

  predownload_update(f.state, kRelease, f.logger());
  ASSERT_TRUE(mid);
  EXPECT_EQ(mid->download, (DownloadProgress{.done = 5, .total = 21}));
  EXPECT_FALSE(mid->installing);
  // The whole log is compared, so a successful run must add nothing after its opening line.
  EXPECT_EQ(f.log, std::vector<std::string>{"update: скачиваю заранее 0.11.0"});
  EXPECT_EQ(update_status(f.state).download, std::nullopt);
  const auto held = testing::held(f.state);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->version, "0.11.0");
  EXPECT_EQ(held->bytes, "the installer's bytes");
  EXPECT_FALSE(f.state.predownload_running.load());
}

// With a failing result the fake calls no chunk callback and creates no file, so the older
// installer must survive and the figures must still be released.
TEST(Predownload, AFailureLeavesTheSlotAlone) {
  UpdateFlow f;
  f.state.predownload_running.store(true);
  f.state.predownloaded.set(testing::held_installer("0.10.5", "older"));
  f.fake.download_result = std::unexpected(std::string("the download server answered 404"));

  predownload_update(f.state, kRelease, f.logger());
  EXPECT_EQ(f.log, (std::vector<std::string>{"update: скачиваю заранее 0.11.0",
                                             "update: не скачалось: the download server answered 404"}));
  EXPECT_EQ(testing::held(f.state)->version, "0.10.5");
  EXPECT_EQ(update_status(f.state).download, std::nullopt);
  EXPECT_FALSE(f.state.predownload_running.load());
}

TEST(Predownload, AnInstallThatStartedMeanwhileKeepsItsFigures) {
  UpdateFlow f;
  std::uint64_t install_run = 0;
  // The hook starts a second run from inside the first one's download, which makes the first run's
  // number outdated before it finishes.
  f.fake.during_download = [&] {
    install_run = start_download_run(f.state);
    record_download_chunk(f.state, install_run, 3, 30);
  };
  predownload_update(f.state, kRelease, f.logger());
  // The default finished = false is part of the comparison: the older run's ending may neither
  // hide the newer figures nor mark them finished.
  EXPECT_EQ(update_status(f.state).download, (DownloadProgress{.done = 3, .total = 30}));
}

}  // namespace
}  // namespace pk::updates
