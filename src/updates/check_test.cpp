// The update check on a fake updater: what is recorded, logged and offered.
#include "updates/check.h"

#include <gtest/gtest.h>

#include "core/time_util.h"
#include "updates/testing/fake_updater.h"

namespace pk::updates {
namespace {

using testing::FakeUpdater;

// The publication time is 2026-05-01T09:00:00Z. The notes are an object without a date, so a check
// takes the date from this time.
const Release kCheckedRelease{.version = "0.11.0", .published = 1'777'626'000, .notes = R"({"title": "Осень"})",
                       .url = "https://updates.pelikord.example/f", .signature = "sig"};

// A fake updater, the state built on it and recorders for what a check does outside the state.
// fake has to be declared before state, whose initializer calls fake.factory(). The context's
// callbacks hold this, so a Check must outlive and not move away from the contexts it gave out.
struct Check {
  FakeUpdater fake;
  UpdateState state{fake.factory(), std::nullopt};
  std::vector<std::string> log;
  int offers = 0;
  std::int64_t now = 1'777'700'000;

  CheckContext context() {
    return {.now = [this] { return now; },
            .log = [this](std::string_view line) { log.emplace_back(line); },
            .offer = [this] { ++offers; }};
  }
  std::expected<UpdateStatus, std::string> run() { return run_update_check(state, context()); }
};

TEST(UpdateCheck, WithAndWithoutRelease) {
  Check c;
  // The answers are used in order, one for each check. The second is a success that holds no
  // release, which is different from an error.
  c.fake.checks = {kCheckedRelease, std::optional<Release>()};

  const auto found = c.run();
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->checked_at, format_utc_timestamp(c.now));
  ASSERT_TRUE(found->available);
  EXPECT_EQ(found->available->version, "0.11.0");
  EXPECT_EQ(c.state.pending_release.get(), kCheckedRelease);
  EXPECT_EQ(c.log, std::vector<std::string>{"update: есть 0.11.0"});
  EXPECT_EQ(c.offers, 1);

  // An hour later, so that the second checked_at differs from the first and proves that a check
  // which finds nothing still records its time.
  c.now += 3600;
  const auto none = c.run();
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(none->checked_at, format_utc_timestamp(c.now));
  EXPECT_FALSE(none->available);
  // The empty answer has replaced the release that the first check left pending.
  EXPECT_FALSE(c.state.pending_release.get());
  EXPECT_EQ(c.log.back(), "update: версия последняя");
  // The offer also runs when nothing was found, so it has to cope with a status without an
  // available update.
  EXPECT_EQ(c.offers, 2);
  EXPECT_EQ(c.fake.made(), 2);  // a new updater for every check
}

TEST(UpdateCheck, AFailedCheckKeepsWhatTheLastOneFound) {
  // A check can fail at two points: in the updater's answer, or earlier, when the updater cannot
  // be made. Neither may touch the recorded state.
  for (const bool setup_fails : {false, true}) {
    Check c;
    c.fake.checks = {kCheckedRelease, std::unexpected(std::string("could not reach the update server: Timeout was reached"))};
    ASSERT_TRUE(c.run());
    const UpdateStatus before = update_status(c.state);

    // Set only after the first check has succeeded, so there is a recorded release to keep. In
    // this pass the queued error stays unused.
    if (setup_fails) c.fake.setup_error = "the updater's public key does not read";
    // Moves the clock so that a checked_at written by the failed check would show up as a
    // difference in the status comparison.
    c.now += 60;
    const auto failed = c.run();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), setup_fails ? "the updater's public key does not read"
                                          : "could not reach the update server: Timeout was reached");
    EXPECT_EQ(update_status(c.state), before);
    EXPECT_EQ(c.state.pending_release.get(), kCheckedRelease);
    EXPECT_EQ(c.log.size(), 1u) << "the caller logs a failure";
    EXPECT_EQ(c.offers, 1);
    EXPECT_EQ(c.fake.checks_run(), setup_fails ? 1 : 2) << "an updater that cannot be made asks nothing";
  }
}

TEST(UpdateCheck, TheBackgroundCheckLogsItsFailure) {
  Check c;
  c.fake.checks = {kCheckedRelease, std::unexpected(std::string("the update server answered 500"))};
  background_update_check(c.state, c.context());
  background_update_check(c.state, c.context());
  EXPECT_EQ(c.log, (std::vector<std::string>{"update: есть 0.11.0", "update: the update server answered 500"}));
  // Only the first check offered: the failed one returned before it reached the offer.
  EXPECT_EQ(c.offers, 1);
  EXPECT_TRUE(update_status(c.state).available);
}

TEST(UpdateCheck, TheOfferSeesTheNewStateAndTheStatusIsTakenAfterIt) {
  Check c;
  c.fake.checks = {kCheckedRelease};
  std::optional<UpdateStatus> seen_by_offer;
  const auto status = run_update_check(c.state, {.now = [] { return std::int64_t{0}; },
                                                 .log = [](std::string_view) {},
                                                 .offer = [&] {
                                                   // Taken inside the offer, this copy shows that
                                                   // available and checked_at are already recorded at
                                                   // that moment; time 0 reads as the start of 1970.
                                                   seen_by_offer = update_status(c.state);
                                                   // Changes the state from within the offer. The
                                                   // returned status can report installing only if it
                                                   // is taken after the offer has ended.
                                                   c.state.installing = true;
                                                 }});
  ASSERT_TRUE(status);
  ASSERT_TRUE(seen_by_offer && seen_by_offer->available);
  EXPECT_EQ(seen_by_offer->checked_at, "1970-01-01T00:00:00Z");
  EXPECT_TRUE(status->installing);
}

TEST(AvailableUpdate, NotesAndDate) {
  const std::int64_t published = 1'777'626'000;
  const std::string published_text = "2026-05-01T09:00:00Z";
  // The notes expected whenever the text is missing or is no JSON object. The date is passed as
  // JSON, so a release without a publication time expects null there rather than an absent key.
  auto made_up = [](const nlohmann::json& date) {
    return nlohmann::json{{"version", "0.11.0"}, {"date", date}, {"title", "Pelikord 0.11.0"},
                          {"items", nlohmann::json::array()}};
  };
  // Each row gives the notes text and publication time that go in, and the notes and date that
  // must come out; what names the row in a failure message.
  const struct {
    const char* what;
    std::optional<std::string> notes;
    std::optional<std::int64_t> published;
    nlohmann::json want_notes;
    std::optional<std::string> want_date;
  } cases[] = {
      {"an object with a title", R"({"title": "Осень", "items": ["a"]})", published,
       {{"title", "Осень"}, {"items", {"a"}}}, published_text},
      {"an object with a date string", R"({"date": "1 мая"})", published, {{"date", "1 мая"}}, "1 мая"},
      {"an object with a numeric date", R"({"date": 20260501})", published, {{"date", 20260501}}, published_text},
      {"an object, no time anywhere", R"({"title": "x"})", std::nullopt, {{"title", "x"}}, std::nullopt},
      {"an array", R"(["a", "b"])", published, made_up(published_text), published_text},
      {"plain text", "Исправлены ошибки", published, made_up(published_text), published_text},
      {"a JSON string", R"("text")", std::nullopt, made_up(nullptr), std::nullopt},
      {"broken JSON", R"({"title": )", published, made_up(published_text), published_text},
      {"no notes", std::nullopt, std::nullopt, made_up(nullptr), std::nullopt},
  };
  // Given notes are kept as they are, even where their date is not usable: the number 20260501
  // stays in the notes while the date falls back to the publication time. A string such as "1 мая"
  // is taken without any check of its format. The text "text" in quotes is valid JSON but no
  // object, so it gets the made-up notes like plain text does.
  for (const auto& c : cases) {
    const AvailableUpdate a = available_update(
        Release{.version = "0.11.0", .published = c.published, .notes = c.notes, .url = "https://x/y"});
    EXPECT_EQ(a.version, "0.11.0") << c.what;
    EXPECT_EQ(a.notes, c.want_notes) << c.what;
    EXPECT_EQ(a.date, c.want_date) << c.what;
  }
}

}  // namespace
}  // namespace pk::updates
