// The install at quit: when it hands the pre-downloaded installer over, and what it records.
#include "updates/install_at_quit.h"

#include <gtest/gtest.h>

#include "update_flow_test_support.h"

namespace pk::updates {
namespace {

// Sets up a quit at which the install is allowed: automatic installation is on, failures are below
// the refusing count, release 0.11.0 is offered and an installer of that version is held. Each
// table case then spoils one of these conditions.
struct Quit : UpdateFlow {
  Quit() {
    set_prefs([](PrefsFile& p) {
      p.prefs.updates_install = true;
      // One earlier failure still allows the install, and it lets the tests tell a reset (0) and a
      // new failure (2) from an untouched count.
      p.update_failures = 1;
    });
    offer_release();
    state.predownloaded.set(testing::held_installer("0.11.0", "held ahead"));
    fake.install_result = {};
  }
  bool system_shutting_down = false;

  void run() {
    install_at_quit(state, {.prefs = &prefs,
                            .system_shutting_down = [this] { return system_shutting_down; },
                            .stop_backend = [this] { ++stops; },
                            .log = logger()});
  }
};

TEST(InstallAtQuit, HandsOverOnlyWhenAllowed) {
  // Whether the call leaves the held installer in its slot or empties the slot.
  enum Slot { kLeft, kTaken };
  const struct {
    const char* what;
    std::function<void(Quit&)> change;
    bool installs;
    Slot slot;
  } cases[] = {
      {"allowed", [](Quit&) {}, true, kTaken},
      {"automatic installation off",
       [](Quit& q) { q.set_prefs([](PrefsFile& p) { p.prefs.updates_install = false; }); }, false, kLeft},
      {"failures 2", [](Quit& q) { q.set_prefs([](PrefsFile& p) { p.update_failures = 2; }); }, false, kLeft},
      {"the system shuts down", [](Quit& q) { q.system_shutting_down = true; }, false, kLeft},
      {"an install runs", [](Quit& q) { q.state.installing.store(true); }, false, kLeft},
      {"the pre-download still runs", [](Quit& q) { q.state.predownloaded.set(std::nullopt); }, false, kTaken},
      {"installer of another version",
       [](Quit& q) { q.state.predownloaded.set(testing::held_installer("0.10.9")); }, false, kTaken},
      {"no pending release", [](Quit& q) { q.state.pending_release.set(std::nullopt); }, false, kTaken},
      {"version skipped", [](Quit& q) { q.set_prefs([](PrefsFile& p) { p.skipped_version = "0.11.0"; }); }, false,
       kTaken},
      {"its installer failed a signature check", [](Quit& q) { reject_installer(q.state, kRelease); }, false, kTaken},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Quit q;
    c.change(q);
    // Read after the change, because the pre-download case empties the slot itself.
    const bool held_before = testing::held(q.state).has_value();
    const std::uint32_t failures_before = q.stored_failures();
    q.run();
    EXPECT_EQ(q.fake.installs().size(), c.installs ? 1u : 0u);
    // The back end is stopped for a hand-over only, so a refused install leaves it alone.
    EXPECT_EQ(q.stops, c.installs ? 1 : 0);
    EXPECT_EQ(q.log, c.installs ? std::vector<std::string>{"update: поставлено при выходе 0.11.0"}
                                : std::vector<std::string>{});
    // A hand-over resets the count from 1 to 0. A refusal keeps what the case stored, such as 2
    // for "failures 2".
    EXPECT_EQ(q.stored_failures(), c.installs ? 0u : failures_before);
    EXPECT_EQ(testing::held(q.state).has_value(), c.slot == kLeft && held_before);
  }
}

TEST(InstallAtQuit, AFailedHandOverCountsOnceAndRestartsNothing) {
  Quit q;
  q.fake.install_result = std::unexpected(std::string("could not start the installer: Exec format error"));
  q.run();
  EXPECT_EQ(q.log, std::vector<std::string>{"update: при выходе не поставилось: could not start the installer: "
                                            "Exec format error"});
  // The fixture's one failure plus this one.
  EXPECT_EQ(q.stored_failures(), 2u);
  EXPECT_EQ(q.stops, 1);
  // run() passes no restart callback, unlike the ordinary install, which restarts after a failed
  // hand-over.
  EXPECT_EQ(q.restarts, 0);
  EXPECT_TRUE(q.state.installing.load());  // the process ends; nothing installs after the quit
}

}  // namespace
}  // namespace pk::updates
