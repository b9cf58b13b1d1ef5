/*
 * Runs open_outside and open_outside_checked against a FakeXdgOpen, which records the arguments of
 * each start and can be told to fail, to hold or to leave a child behind. The first tests compare
 * those records and the returned errors with what was asked for. The last one makes the test
 * process a subreaper and reads process snapshots until the launchers and what they left are gone.
 */
#include "platform/open_outside.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/proc_tree.h"
#include "platform/testing/fake_xdg_open.h"

namespace pk::platform {
namespace {

TEST(OpenOutside, StartsXdgOpenWithTheTargetAsItsOneArgumentAndNoShell) {
  FakeXdgOpen fake;
  const std::string marker = (fake.dir() / "expanded").string();
  // Either form of command substitution would create the marker file if a shell ever expanded the
  // target.
  const std::string tricky = "https://example.invalid/a b?x=1&y=$(touch " + marker + ")`touch " + marker + "`;'\"";
  EXPECT_TRUE(open_outside(tricky));
  EXPECT_TRUE(open_outside("/tmp/a folder"));
  ASSERT_TRUE(fake.wait_for_calls(2));
  auto calls = fake.calls();
  // open_outside does not wait for its launcher, so the two starts may be recorded in either
  // order.
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::vector<std::string>>{{"/tmp/a folder"}, {tricky}}));
  EXPECT_FALSE(std::filesystem::exists(marker)) << "the target went through a shell";
}

TEST(OpenOutside, ATargetWithANulIsRefusedBeforeAnythingStarts) {
  FakeXdgOpen fake;
  // The length is given because a plain C string would end at the NUL: 24 characters of address,
  // the NUL and 7 more make 32.
  const auto error = open_outside(std::string("https://example.invalid/\0 --evil", 32));
  ASSERT_FALSE(error);
  EXPECT_NE(error.error().find("NUL"), std::string::npos) << error.error();
  EXPECT_TRUE(fake.calls().empty());
}

TEST(OpenOutside, CheckedALauncherThatFailsIsAFailureWithItsReasonOneStillRunningHasTakenTheTarget) {
  // Only an upper bound: the call polls every 10 ms and returns soon after the launcher ends.
  const auto wait = std::chrono::seconds(60);
  const struct {
    int exit_code;
    const char* error;
  } cases[] = {
      {0, nullptr},
      {3, "xdg-open: no program is set to open it (exit code 3)"},
      {2, "xdg-open: the file does not exist (exit code 2)"},
      {4, "xdg-open: the program that opens it failed (exit code 4)"},
      {9, "xdg-open: it failed (exit code 9)"},
  };
  for (const auto& c : cases) {
    FakeXdgOpen fake({.exit_code = c.exit_code});
    const auto result = open_outside_checked("https://example.invalid/", wait);
    if (c.error == nullptr) {
      EXPECT_TRUE(result) << result.error();
    } else {
      ASSERT_FALSE(result) << c.exit_code;
      EXPECT_EQ(result.error(), c.error);
    }
    // The answer came once the launcher had ended: its start is on record already.
    EXPECT_EQ(fake.calls(), (std::vector<std::vector<std::string>>{{"https://example.invalid/"}}));
  }

  // A launcher still running when the wait is over has found its program; it may fail later.
  FakeXdgOpen held({.exit_code = 3, .hold = true});
  EXPECT_TRUE(open_outside_checked("https://example.invalid/held", std::chrono::milliseconds(50)));
  held.release();
  EXPECT_FALSE(open_outside_checked(std::string("https://example.invalid/\0x", 26), wait));
}

TEST(OpenOutside, AMissingProgramIsAnError) {
  const char* path = std::getenv("PATH");
  // Copied before setenv, which may invalidate the pointer getenv returned.
  const std::string old = path != nullptr ? path : "";
  ::setenv("PATH", "/nonexistent-folder", 1);
  const auto error = open_outside("https://example.invalid/");
  ::setenv("PATH", old.c_str(), 1);
  // Asserted only after PATH is restored, since a failed ASSERT leaves the test at once.
  ASSERT_FALSE(error);
  EXPECT_NE(error.error().find("xdg-open"), std::string::npos) << error.error();
}

// As in the shell, orphans come to this process; one child of its own ends unwaited-for, as the
// toolkit's children do before the toolkit collects them. Twenty links later no child is left
// but that one, which still has its exit status.
void check_open_outside_leaves_nothing(bool detached) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
  const pid_t own = ::fork();
  // _exit skips the exit handlers and stream buffers inherited from the test process; the 7 is
  // looked for again at the end.
  if (own == 0) _exit(7);
  ASSERT_GT(own, 0);
  FakeXdgOpen fake({.leave_child = true, .detach_child = detached});
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(open_outside("https://example.invalid/" + std::to_string(i)));
  ASSERT_TRUE(fake.wait_for_calls(20));

  const auto self = static_cast<std::uint32_t>(::getpid());
  auto zombies = [&] {
    std::vector<std::uint32_t> out;
    for (const ProcEntry& e : read_proc_snapshot())
      if (e.ppid == self && e.ended() && e.pid != static_cast<std::uint32_t>(own)) out.push_back(e.pid);
    return out;
  };
  auto children = [&] {
    std::size_t n = 0;
    // Counts running children as well as ended ones not yet reaped, so zero means that each was
    // waited for.
    for (const ProcEntry& e : read_proc_snapshot()) n += e.ppid == self && e.pid != static_cast<std::uint32_t>(own) ? 1 : 0;
    return n;
  };
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (children() > 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(children(), 0u);
  EXPECT_TRUE(zombies().empty());
  int status = 0;
  // Had a reaper waited for any child instead of the launcher's group, this status would be gone
  // and waitpid would give -1.
  ASSERT_EQ(::waitpid(own, &status, WNOHANG), own);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7);
}

TEST(OpenOutside, WhatTheProgramLeavesBehindIsReapedAndOtherChildrenKeepTheirStatus) {
  // Helpers still in the group are reached by waitpid on that group; detached ones have left it
  // and depend on keep_reaping_adopted.
  for (const bool detached : {false, true}) {
    SCOPED_TRACE(detached ? "helpers that call setsid and fork again" : "helpers in the program's group");
    check_open_outside_leaves_nothing(detached);
  }
}

}  // namespace
}  // namespace pk::platform
