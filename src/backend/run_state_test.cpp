#include "backend/run_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace pk::backend {
namespace {

// One step of the start protocol and what it must answer.
struct Step {
  enum Kind { offer, begin, begin_keeping, end } kind;
  std::string route;                  // offer: the route
  std::optional<std::string> answer;  // offer: "now" when it opens at once; begin, end: the route handed back
};

TEST(RunState, RoutesBeforeDuringAndAfterTheSwitchTheLatestWins) {
  using S = Step;
  const std::optional<std::string> now = "now", none;
  struct Case {
    const char* name;
    std::optional<std::string> initial;  // a deep link or a restart's page
    std::vector<Step> steps;
    std::optional<std::string> pending_after;
  };
  const std::vector<Case> cases = {
      {"nothing offered", none, {{S::begin, "", none}, {S::end, "", none}, {S::offer, "/a", now}}, none},
      {"initial route is the first page", "/restart", {{S::begin, "", "/restart"}, {S::end, "", none}}, none},
      {"before ready: the latest replaces the initial one",
       "/restart",
       {{S::offer, "/a", none}, {S::offer, "/b", none}, {S::begin, "", "/b"}, {S::end, "", none}},
       none},
      {"during the switch: handed back after the first page",
       none,
       {{S::offer, "/a", none}, {S::begin, "", "/a"}, {S::offer, "/b", none}, {S::end, "", "/b"}, {S::end, "", none},
        {S::offer, "/c", now}},
       none},
      {"twice during the switch: the latest only",
       none,
       {{S::begin, "", none}, {S::offer, "/b", none}, {S::offer, "/c", none}, {S::end, "", "/c"}, {S::end, "", none}},
       none},
      {"again while the handed-back route opens",
       none,
       {{S::begin, "", none}, {S::offer, "/b", none}, {S::end, "", "/b"}, {S::offer, "/c", none}, {S::end, "", "/c"},
        {S::end, "", none}},
       none},
      {"what's new first: the pending route stays",
       "/inbox",
       {{S::begin_keeping, "", none}, {S::end, "", none}, {S::offer, "/a", now}},
       "/inbox"},
      {"what's new first, a route during the switch still opens",
       "/inbox",
       {{S::begin_keeping, "", none}, {S::offer, "/b", none}, {S::end, "", "/b"}, {S::end, "", none}},
       none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunState run(c.initial);
    bool ready = false;  // once the switch has ended without handing a route back
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      SCOPED_TRACE(i);
      switch (step.kind) {
        case S::offer:
          EXPECT_EQ(run.offer_route(step.route), step.answer.has_value());
          break;
        case S::begin:
          EXPECT_EQ(run.begin_switch(), step.answer);
          break;
        case S::begin_keeping:
          EXPECT_EQ(run.begin_switch(/*keep_pending=*/true), step.answer);
          break;
        case S::end:
          EXPECT_EQ(run.end_switch(), step.answer);
          break;
      }
      if (step.kind == S::end && !step.answer) ready = true;
      EXPECT_EQ(run.backend_ready(), ready);
    }
    EXPECT_TRUE(run.backend_ready());
    EXPECT_EQ(run.pending_route(), c.pending_after);
  }
}

// A menu offering routes while the start sequence switches: whatever the interleaving, the last
// page asked for is the last route offered.
TEST(RunState, RoutesOfferedWhileTheStartSwitchesEndOnTheLatest) {
  for (int round = 0; round < 50; ++round) {
    RunState run("/restart");
    std::mutex mutex;
    std::vector<std::string> opened;  // in the order the pages were asked for
    const auto open = [&](const std::string& route) {
      std::lock_guard lock(mutex);
      opened.push_back(route);
    };
    std::thread menu([&] {
      for (int i = 0; i < 40; ++i) {
        const std::string route = "/r" + std::to_string(i);
        if (run.offer_route(route)) open(route);
      }
    });
    std::thread start([&] {
      open(run.begin_switch().value_or("/"));
      while (const auto later = run.end_switch()) open(*later);
    });
    menu.join();
    start.join();
    ASSERT_FALSE(opened.empty());
    EXPECT_EQ(opened.back(), "/r39") << "round " << round;
    EXPECT_EQ(run.pending_route(), std::nullopt);
  }
}

TEST(RunState, QuitDuringTheMigrationAtItsEndAndTwice) {
  struct Case {
    const char* name;
    std::vector<const char*> steps;  // "quit", "begin", "end"
    std::vector<QuitStep> quits;     // what each "quit" is told
    std::vector<bool> ends;          // what each "end" is told (a quit to run now)
    bool exit_after;                 // the exit allowed once the started quit says so
  };
  using enum QuitStep;
  const std::vector<Case> cases = {
      {"no migration", {"quit"}, {start}, {}, true},
      {"twice, no migration", {"quit", "quit"}, {start, already}, {}, true},
      {"during the migration: deferred, its end says so, then it runs",
       {"begin", "quit", "end", "quit"},
       {deferred, start},
       {true},
       true},
      {"twice during the migration: one quit afterwards",
       {"begin", "quit", "quit", "end", "quit", "quit"},
       {deferred, deferred, start, already},
       {true},
       true},
      {"at the migration's end, after it: runs at once", {"begin", "end", "quit"}, {start}, {false}, true},
      {"a migration without a quit", {"begin", "end"}, {}, {false}, false},
      {"a quit before the migration: the migration's end does not ask again",
       {"quit", "begin", "end", "quit"},
       {start, already},
       {false},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunState run;
    std::size_t quit = 0, end = 0;
    for (const std::string step : c.steps) {
      if (step == "begin") {
        run.begin_migration();
        EXPECT_TRUE(run.migrating());
      } else if (step == "end") {
        ASSERT_LT(end, c.ends.size());
        EXPECT_EQ(run.end_migration(), c.ends[end++]);
        EXPECT_FALSE(run.migrating());
      } else {
        ASSERT_LT(quit, c.quits.size());
        const QuitStep got = run.begin_quit();
        EXPECT_EQ(got, c.quits[quit++]);
        if (got == start) run.allow_exit();
      }
    }
    EXPECT_EQ(quit, c.quits.size());
    EXPECT_EQ(end, c.ends.size());
    EXPECT_EQ(run.quit_started(), c.exit_after);
    EXPECT_EQ(run.exit_allowed(), c.exit_after);
  }
}

// One exit decision per process: the first restart or quit wins, later ones are told so.
TEST(RunState, TheFirstRestartOrQuitDecidesTheExit) {
  RunState twice;
  EXPECT_TRUE(twice.begin_restart());
  EXPECT_FALSE(twice.begin_restart());
  EXPECT_EQ(twice.begin_quit(), QuitStep::already);
  EXPECT_TRUE(twice.restart_started());

  RunState quit_first;
  EXPECT_EQ(quit_first.begin_quit(), QuitStep::start);
  EXPECT_FALSE(quit_first.begin_restart());
  EXPECT_FALSE(quit_first.restart_started());

  // A quit deferred by the migration has not decided yet: a restart meanwhile wins, and the quit
  // at the migration's end is then told that the exit is decided.
  RunState migrating;
  migrating.begin_migration();
  EXPECT_EQ(migrating.begin_quit(), QuitStep::deferred);
  EXPECT_TRUE(migrating.begin_restart());
  EXPECT_TRUE(migrating.end_migration());
  EXPECT_EQ(migrating.begin_quit(), QuitStep::already);
}

// The quit asked from the tray while the start sequence ends the migration on its own thread:
// exactly one quit runs, whichever comes first.
TEST(RunState, AQuitRacingTheMigrationsEndRunsOnce) {
  for (int round = 0; round < 200; ++round) {
    RunState run;
    run.begin_migration();
    std::atomic<int> started{0};
    const auto ask = [&] {
      if (run.begin_quit() == QuitStep::start) ++started;
    };
    std::thread tray(ask);
    std::thread start_sequence([&] {
      if (run.end_migration()) ask();
    });
    tray.join();
    start_sequence.join();
    EXPECT_EQ(started.load(), 1) << "round " << round;
  }
}

TEST(RunState, RetryIsTakenOnceAndTheWindowShownSticks) {
  RunState run(std::nullopt, /*window_shown=*/false);
  EXPECT_FALSE(run.take_retry());
  run.request_retry();
  run.request_retry();
  EXPECT_TRUE(run.take_retry());
  EXPECT_FALSE(run.take_retry());
  EXPECT_FALSE(run.window_shown());
  run.mark_window_shown();
  EXPECT_TRUE(run.window_shown());
  EXPECT_TRUE(RunState(std::nullopt, true).window_shown());
}

}  // namespace
}  // namespace pk::backend
