/*
 * Checks the status snapshot and its exact JSON text. A helper drives real checks against the fake
 * updater for the table of cases, while the other tests fill a status or the state by hand to
 * reach values that a check does not produce. JSON is compared as whole strings, so member order
 * and escaping are tested along with the values.
 */
#include "updates/update_state.h"

#include <gtest/gtest.h>

#include "updates/check.h"
#include "updates/testing/fake_updater.h"

namespace pk::updates {
namespace {

using testing::FakeUpdater;

// The status JSON after a check on the fake updater (with no check when checks is empty).
std::string status_json_after(std::vector<std::expected<std::optional<Release>, std::string>> checks,
                              std::optional<std::string> skipped = std::nullopt) {
  FakeUpdater fake;
  UpdateState state(fake.factory(), std::move(skipped));
  // An empty list skips the check altogether, whereas a list holding an empty optional runs one
  // that finds no release; only the latter fills checkedAt.
  if (!checks.empty()) {
    fake.checks = std::move(checks);
    // The fixed time of 1777700000 seconds is 2026-05-02T05:33:20Z, the checkedAt expected in the
    // table.
    const auto status = run_update_check(
        state, {.now = [] { return std::int64_t{1'777'700'000}; }, .log = [](std::string_view) {}, .offer = [] {}});
    EXPECT_TRUE(status) << status.error();
    // What the check returns must match a snapshot taken from the state afterwards, so the result
    // was stored and not just returned.
    EXPECT_EQ(update_status_to_json(*status), update_status_to_json(update_status(state)));
  }
  return update_status_to_json(update_status(state));
}

TEST(UpdateStatusJson, Table) {
  // The notes are plain text and not a JSON object, so the expected JSON has a made-up object with
  // no items and a title built from the version. No date is given, hence the nulls.
  const Release example{.version = "0.11.0", .notes = "Исправлены ошибки", .url = "https://x/y", .signature = "s"};
  const struct {
    const char* what;
    std::string got;
    std::string want;
  } cases[] = {
      {"before any check", status_json_after({}),
       R"({"checkedAt":null,"available":null,"skipped":null,"installing":false,"download":null})"},
      {"before any check, a version skipped", status_json_after({}, "0.10.5"),
       R"({"checkedAt":null,"available":null,"skipped":"0.10.5","installing":false,"download":null})"},
      {"after no release", status_json_after({std::optional<Release>()}),
       R"({"checkedAt":"2026-05-02T05:33:20Z","available":null,"skipped":null,"installing":false,"download":null})"},
      {"a release whose notes are not an object", status_json_after({example}),
       R"({"checkedAt":"2026-05-02T05:33:20Z","available":{"version":"0.11.0","date":null,)"
       R"("notes":{"date":null,"items":[],"title":"Pelikord 0.11.0","version":"0.11.0"}},)"
       R"("skipped":null,"installing":false,"download":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

// Byte order puts Z (0x5A) before z (0x7A), and ä last because its UTF-8 form starts with 0xC3.
// The parsed input lists its keys in another order to show that they are sorted, also in objects
// inside arrays.
TEST(UpdateStatusJson, NotesKeysInByteOrderAndTextAsUtf8) {
  const UpdateStatus status{
      .checked_at = "2026-05-02T05:33:20Z",
      .available = AvailableUpdate{.version = "0.11.0\"",
                                   .date = "1 мая",
                                   .notes = nlohmann::json::parse(
                                       R"({"title": "Осень\n", "b": {"z": 1, "Z": 2, "ä": 3}, "a": [{"y": 1, "x": 2}]})")},
      .skipped = "0.10.5",
      .installing = true,
      .download = DownloadProgress{.done = 18446744073709551615ull, .total = 0, .finished = true},
  };
  // The quote and the line break come out escaped while Cyrillic stays as it is. The done figure
  // is the largest 64-bit value, which would lose digits if it passed through a double.
  EXPECT_EQ(update_status_to_json(status),
            R"({"checkedAt":"2026-05-02T05:33:20Z","available":{"version":"0.11.0\"","date":"1 мая",)"
            R"("notes":{"a":[{"x":2,"y":1}],"b":{"Z":2,"z":1,"ä":3},"title":"Осень\n"}},)"
            R"("skipped":"0.10.5","installing":true,"download":{"done":18446744073709551615,"total":0,"finished":true}})");
}

TEST(UpdateStatus, DownloadFiguresOnlyWhileARunIsShown) {
  FakeUpdater fake;
  UpdateState state(fake.factory(), std::nullopt);
  // Figures are written while download_started is still false, so leftover numbers alone must not
  // make a download appear.
  state.download_done = 7;
  state.download_total = 9;
  EXPECT_FALSE(update_status(state).download);
  state.download_started = true;
  EXPECT_EQ(update_status(state).download, (DownloadProgress{.done = 7, .total = 9, .finished = false}));
  state.download_finished = true;
  state.installing = true;
  const UpdateStatus status = update_status(state);
  EXPECT_EQ(status.download, (DownloadProgress{.done = 7, .total = 9, .finished = true}));
  EXPECT_TRUE(status.installing);
  // The fake counts each updater its factory makes, and building the state must not call the
  // factory either.
  EXPECT_EQ(fake.made(), 0) << "reading the status makes no updater";
}

}  // namespace
}  // namespace pk::updates
