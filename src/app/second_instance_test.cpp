#include "app/second_instance.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "config/identity.h"
#include "core/deep_link.h"
#include "platform/testing/instance_inbox.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/test_paths.h"

namespace pk::app {
namespace {

namespace fs = std::filesystem;
using Inbox = pk::testing::InstanceInbox;
using pk::testing::TempDir;

// What on_second_instance asked of its collaborators.
struct LaunchSeen {
  std::vector<std::string> opened;
  int shown = 0;
};

LaunchSeen second_launch(const std::vector<std::string>& args, bool core_exists) {
  LaunchSeen calls;
  on_second_instance(
      args, "/ignored", core_exists, [&](const std::string& r) { calls.opened.push_back(r); },
      [&] { ++calls.shown; });
  return calls;
}

TEST(OnSecondInstance, RouteOrWindow) {
  const std::vector<std::string> deadlines = {"/opt/pelikord/pelikord", "--hidden", "pelikord://open/deadlines"};
  LaunchSeen c = second_launch(deadlines, true);
  EXPECT_EQ(c.opened, std::vector<std::string>{"/?view=facts"});
  EXPECT_EQ(c.shown, 0);

  for (bool core : {true, false}) {
    c = second_launch({"/opt/pelikord/pelikord", "--hidden", "pelikord://open/nowhere"}, core);
    EXPECT_TRUE(c.opened.empty());
    EXPECT_EQ(c.shown, 1);
  }

  // Before Core exists the route waits, a newer one replacing the older.
  pending_deep_link().take();
  c = second_launch({"p", "pelikord://thread/1"}, false);
  c = second_launch(deadlines, false);
  EXPECT_TRUE(c.opened.empty());
  EXPECT_EQ(c.shown, 0);
  EXPECT_EQ(pending_deep_link().take(), "/?view=facts");
}

class SingleInstanceStart : public ::testing::Test {
 protected:
  std::expected<platform::InstancePaths, std::string> paths() const {
    return platform::instance_paths(config::kIdentifier, [this](const std::string& n) -> std::optional<std::string> {
      if (n == "XDG_RUNTIME_DIR") return runtime_.path().string();
      return std::nullopt;
    });
  }
  TempDir runtime_;
};

TEST_F(SingleInstanceStart, IsolatedRunNeitherHandsOverNorListens) {
  Inbox inbox;
  auto first = start_single_instance_at(paths(), false, {"p"}, "/", inbox.on_message(), inbox.on_problem());
  ASSERT_EQ(first.role, InstanceRole::kFirst) << first.error;

  auto isolated = start_single_instance_at(paths(), true, {"p", "pelikord://open/today"}, "/", nullptr, nullptr);
  EXPECT_EQ(isolated.role, InstanceRole::kAlone);
  EXPECT_EQ(isolated.listener, nullptr);
  EXPECT_TRUE(isolated.error.empty());

  // The next message the first copy gets is that of a normal launch: the isolated one sent none.
  auto normal = start_single_instance_at(paths(), false, {"p", "pelikord://thread/5"}, "/w", nullptr, nullptr);
  EXPECT_EQ(normal.role, InstanceRole::kHandedOver);
  const auto got = inbox.next_message();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->args, (std::vector<std::string>{"p", "pelikord://thread/5"}));
}

TEST_F(SingleInstanceStart, UnusableFolderRunsAloneWithTheReason) {
  auto start = start_single_instance_at(std::unexpected(std::string("/run/x is not a private folder")), false, {"p"},
                                        "/", nullptr, nullptr);
  EXPECT_EQ(start.role, InstanceRole::kAlone);
  EXPECT_EQ(start.error, "/run/x is not a private folder");
}

struct ProbeResult {
  int exit_code = -1;
  std::string err;
};

// Runs the probe (the build's own unless another copy is given) in cwd with XDG_RUNTIME_DIR set,
// as the given user when uid is set (the child drops to it before exec; only root may do that).
ProbeResult run_probe(const std::vector<std::string>& extra_args, const fs::path& runtime, const fs::path& cwd,
                      std::optional<uid_t> uid = std::nullopt,
                      const fs::path& probe = pk::testing::second_instance_probe()) {
  std::vector<std::string> args = {probe.string()};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  const std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + runtime.string(), "PATH=/usr/bin:/bin"};
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  int err_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec: this process has other threads.
    ::dup2(err_pipe[1], 2);
    if (uid && (::setgroups(0, nullptr) != 0 || ::setgid(*uid) != 0 || ::setuid(*uid) != 0)) ::_exit(120);
    if (::chdir(cwd.c_str()) != 0) ::_exit(121);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(err_pipe[1]);
  ProbeResult r;
  char buf[1024];
  ssize_t n;
  while ((n = ::read(err_pipe[0], buf, sizeof(buf))) > 0) r.err.append(buf, static_cast<std::size_t>(n));
  ::close(err_pipe[0]);
  int status = 0;
  if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  return r;
}

TEST_F(SingleInstanceStart, SecondLaunchHandsItsLinkToTheFirstAndExitsZero) {
  Inbox inbox;
  auto first = start_single_instance_at(paths(), false, {"pelikord"}, "/", inbox.on_message(), inbox.on_problem());
  ASSERT_EQ(first.role, InstanceRole::kFirst) << first.error;

  TempDir work;
  const auto second = run_probe({"--hidden", "pelikord://open/deadlines"}, runtime_.path(), work.path());
  EXPECT_EQ(second.exit_code, 0) << second.err;

  const auto got = inbox.next_message();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->working_dir, work.path().string());
  EXPECT_EQ(got->args, (std::vector<std::string>{pk::testing::second_instance_probe().string(), "--hidden", "pelikord://open/deadlines"}));
  // What the first copy then does with it on its main thread.
  const LaunchSeen c = second_launch(got->args, true);
  EXPECT_EQ(c.opened, std::vector<std::string>{"/?view=facts"});
}

// Whether the user can search every folder on the way to each path and run (or enter) it.
bool user_reaches(uid_t uid, const std::vector<fs::path>& paths) {
  std::vector<std::string> texts;
  for (const auto& p : paths) texts.push_back(p.string());
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
    for (const auto& t : texts)
      if (::access(t.c_str(), X_OK) != 0) ::_exit(1);
    ::_exit(0);
  }
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(SingleInstanceStart, AnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start the second launch as another user";
  constexpr uid_t kOther = 65534;
  // Let the other user reach the socket at all, so that the user checks are what refuses it.
  ::chmod(runtime_.path().c_str(), 0755);
  // The build folder may lie inside one that others cannot enter (a checkout in a private
  // temporary folder): the other user runs a copy of the probe from a folder it can reach.
  TempDir probe_home;
  ::chmod(probe_home.path().c_str(), 0755);
  const fs::path probe = probe_home.path() / "second_instance_probe";
  fs::copy_file(pk::testing::second_instance_probe(), probe);
  fs::permissions(probe, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  if (!user_reaches(kOther, {probe, runtime_.path()}))
    GTEST_SKIP() << "uid " << kOther << " cannot reach " << probe << " or " << runtime_.path()
                 << ": a folder above the system's temporary folder is closed to others";
  Inbox inbox;
  const mode_t old_mask = ::umask(0);
  auto first = start_single_instance_at(paths(), false, {"pelikord"}, "/", inbox.on_message(), inbox.on_problem());
  ::umask(old_mask);
  ASSERT_EQ(first.role, InstanceRole::kFirst) << first.error;

  const auto second = run_probe({"pelikord://open/today"}, runtime_.path(), "/", kOther, probe);
  // The launch will not hand its links to another user's copy ...
  EXPECT_EQ(second.exit_code, 3) << second.err;
  EXPECT_NE(second.err.find("another user"), std::string::npos) << second.err;
  // ... and the copy takes nothing from another user.
  EXPECT_EQ(inbox.next_problem(), "refused a hand-over from uid " + std::to_string(kOther));
  EXPECT_TRUE(inbox.no_message_yet());
  // The same launch as this user goes through.
  EXPECT_EQ(run_probe({"pelikord://open/today"}, runtime_.path(), "/").exit_code, 0);
  ASSERT_TRUE(inbox.next_message());
}

}  // namespace
}  // namespace pk::app
