/*
 * Tests private folders against the real file system and real processes: making one, sweeping up
 * those left behind, the lock that marks one as in use, and writing files into a per-user folder.
 * The sweep tests plant folders whose names carry the id of an ended or a running process, call
 * remove_stale_private_folders and look at what is left. Other owners are played by a second open
 * file holding the flock, or by a forked starter and the detached program it leaves running. Each
 * test works in a TempDir of its own.
 */
#include "platform/private_folder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "platform/process.h"
#include "platform/proc_tree.h"
#include "platform/testing/env_lookup.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/wait.h"

namespace pk::platform {
namespace {

namespace fs = std::filesystem;
using pk::testing::TempDir;

// The id of a process that has ended.
pid_t ended_pid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  // The child has been reaped by now, so the id names no process, not even a zombie, until the
  // system gives it out again.
  return pid;
}

TEST(PrivateFolder, StaleFoldersOfEndedProcessesGoOthersStay) {
  TempDir base;
  const auto mine = make_private_folder(base.path(), "pk-tray-");
  ASSERT_TRUE(mine);
  struct stat st{};
  ASSERT_EQ(::stat(mine->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The name is prefix, owner's pid, a dash and a suffix, as in pk-tray-4711-abc123. The folders
  // planted below copy this layout so that the sweep can read a pid from them.
  EXPECT_TRUE(mine->filename().string().starts_with("pk-tray-" + std::to_string(::getpid()) + "-"));

  const fs::path stale = base.path() / ("pk-tray-" + std::to_string(ended_pid()) + "-abc123");
  // The inner folder makes the stale one non-empty, so a plain rmdir would not be enough to remove
  // it.
  fs::create_directories(stale / "inner");
  // The parent process is running but holds no lock here, so the pid in the name is all that keeps
  // this folder.
  const fs::path alive = base.path() / ("pk-tray-" + std::to_string(::getppid()) + "-abc123");
  const fs::path other_prefix = base.path() / ("pk-other-" + std::to_string(ended_pid()) + "-x");
  // The prefix matches, but "x" stands where the pid belongs, so no owner can be looked up and the
  // folder must stay.
  const fs::path no_pid = base.path() / "pk-tray-x-1";
  for (const auto& p : {alive, other_prefix, no_pid}) fs::create_directories(p);
  // The name alone would count as stale. The link must survive, and so must the folder it points
  // to, which shows that the sweep does not delete through links.
  const fs::path link = base.path() / ("pk-tray-" + std::to_string(ended_pid()) + "-link");
  fs::create_directory_symlink(alive, link);

  remove_stale_private_folders(base.path(), "pk-tray-");
  EXPECT_FALSE(fs::exists(stale));
  for (const auto& p : {*mine, alive, other_prefix, no_pid}) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::is_symlink(link));
}

// Holds the lock of a folder the way its owner does.
struct HeldLock {
  // An flock belongs to the open file description, so this separate open acts as another owner
  // even inside the same process. LOCK_NB turns a conflict into a failed expectation instead of a
  // hang.
  explicit HeldLock(const fs::path& folder) : fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  }
  ~HeldLock() { release(); }
  void release() {
    if (fd >= 0) ::close(fd);
    // Marks the descriptor as closed, so the destructor does not close a number that may have been
    // reused after an explicit release().
    fd = -1;
  }
  int fd;
};

TEST(PrivateFolder, AFolderWhoseLockIsHeldStaysWhateverItsPidSays) {
  // The owner runs in another pid namespace: its pid names no process here.
  TempDir base;
  const fs::path other_namespace = base.path() / ("pk-tray-" + std::to_string(ended_pid()) + "-abc123");
  fs::create_directories(other_namespace / "inner");
  HeldLock owner(other_namespace);
  remove_stale_private_folders(base.path(), "pk-tray-");
  EXPECT_TRUE(fs::exists(other_namespace / "inner"));
  owner.release();  // the owner ended
  // Name and pid are the same as in the first sweep. Only the lock has gone, so the lock alone
  // made the difference.
  remove_stale_private_folders(base.path(), "pk-tray-");
  EXPECT_FALSE(fs::exists(other_namespace));
}

TEST(PrivateFolder, AProgramStartedInTheFolderKeepsItAfterItsStarterEnded) {
  // A starter that makes the folder, starts a program detached there (as an installer is) and ends.
  TempDir base;
  // Carries the folder's path and the program's pid, one per line, from the starter back to the
  // test.
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t starter = ::fork();
  if (starter == 0) {
    ::close(report[0]);
    // Made in the starter, so the name carries the starter's pid, which has ended by the time of
    // the sweep.
    const auto folder = make_private_folder(base.path(), "pk-update-");
    if (!folder) ::_exit(1);
    // Because cwd is a private folder this process made, spawn_detached hands the program a
    // descriptor that holds the folder's lock. The long sleep keeps it running until the test
    // kills it.
    const auto program = spawn_detached({.program = "/bin/sleep", .args = {"600"}, .cwd = *folder});
    if (!program) ::_exit(2);
    const std::string text = folder->string() + "\n" + std::to_string(*program) + "\n";
    (void)!::write(report[1], text.data(), text.size());
    ::_exit(0);
  }
  ASSERT_GT(starter, 0);
  ::close(report[1]);
  std::string text;
  char buf[512];
  // Reads to end of file, which comes only when no write end is open. The pipe is not
  // close-on-exec, but spawn_detached closes it in its middle process, so the sleeping program
  // does not keep this loop waiting.
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(report[0]);
  int status = 0;
  // Reaping the starter frees its pid, so the sweep below cannot spare the folder because of a
  // zombie.
  ASSERT_EQ(::waitpid(starter, &status, 0), starter);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const fs::path folder = text.substr(0, text.find('\n'));
  const auto program = static_cast<pid_t>(std::stol(text.substr(text.find('\n') + 1)));

  remove_stale_private_folders(base.path(), "pk-update-");
  EXPECT_TRUE(fs::exists(folder)) << "the folder of a running program was taken";

  ::kill(program, SIGKILL);
  EXPECT_TRUE(pk::testing::wait_until([&] {
    ::waitpid(program, nullptr, WNOHANG);  // when it came to this process as an orphan
    // The kill takes effect asynchronously, and another process may be the one that reaps the
    // program. A missing entry and a zombie both count as ended.
    const auto e = read_proc_entry(static_cast<std::uint32_t>(program));
    return !e || e->ended();
  }));
  // Once the program has ended too, the folder is one left behind.
  EXPECT_TRUE(pk::testing::wait_until([&] {
    remove_stale_private_folders(base.path(), "pk-update-");
    return !fs::exists(folder);
  }));
}

TEST(PrivateFolder, AFolderThisProcessMadeIsLockedUntilItIsRemoved) {
  TempDir base;
  const auto mine = make_private_folder(base.path(), "pk-tray-");
  ASSERT_TRUE(mine);
  // A new open, not a dup: a duplicate would share the lock's open file description and its flock
  // would succeed.
  const int other = ::open(mine->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
  EXPECT_TRUE(private_folder_lock(*mine));
  // This folder exists but was not made by make_private_folder, so there is no lock to hand out.
  EXPECT_FALSE(private_folder_lock(base.path()));
  remove_private_folder(*mine);
  EXPECT_FALSE(fs::exists(*mine));
  EXPECT_FALSE(private_folder_lock(*mine));
  ::close(other);
}

std::string read_all(const fs::path& p) {
  // A file that cannot be opened reads as an empty string, which fails the comparisons below
  // because they expect text.
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

using pk::testing::env_of;

TEST(PrivateFolder, TheRuntimeFolderFirstElseTheTemporaryFolderWithTheUserId) {
  TempDir tmp("pk-private");
  const auto runtime = user_private_folder("box", env_of({{"XDG_RUNTIME_DIR", tmp.path().string()}}));
  ASSERT_TRUE(runtime.has_value()) << runtime.error();
  EXPECT_EQ(*runtime, tmp.path() / "box");
  // A relative XDG_RUNTIME_DIR is passed over. The temporary folder gets the user id in the name,
  // for example box-1000 for user 1000.
  const auto fallback = user_private_folder(
      "box", env_of({{"XDG_RUNTIME_DIR", "relative/run"}, {"TMPDIR", tmp.path().string()}}));
  ASSERT_TRUE(fallback.has_value()) << fallback.error();
  EXPECT_EQ(*fallback, tmp.path() / ("box-" + std::to_string(::geteuid())));
  struct stat st {};
  // lstat looks at the entry itself, so a link at this path would not pass with its target's mode.
  ASSERT_EQ(::lstat(fallback->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(PrivateFolder, ALinkAFolderOpenToOthersOrAFileAreRefusedAndNothingIsWrittenThrough) {
  TempDir tmp("pk-private");
  // The target is a proper folder with mode 0700, so being reached through a link is the only
  // reason for refusing "link".
  const fs::path elsewhere = tmp.path() / "elsewhere";
  fs::create_directory(elsewhere);
  ::chmod(elsewhere.c_str(), 0700);
  fs::create_directory_symlink(elsewhere, tmp.path() / "link");
  fs::create_directory(tmp.path() / "open");
  ::chmod((tmp.path() / "open").c_str(), 0755);
  std::ofstream(tmp.path() / "file") << "x";
  fs::create_directory(tmp.path() / "other");
  ::chmod((tmp.path() / "other").c_str(), 0700);
  // The mode is already 0700, so the foreign owner is the only thing wrong with this folder.
  ASSERT_EQ(::chown((tmp.path() / "other").c_str(), 65534, 65534), 0);  // the tests run as root
  for (const char* name : {"link", "open", "file", "other"}) {
    const auto written = replace_file_in_private_folder(tmp.path() / name, "a.ics", "data");
    ASSERT_FALSE(written.has_value()) << name;
    EXPECT_NE(written.error().find("not a private folder"), std::string::npos) << written.error();
  }
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_TRUE(fs::is_empty(tmp.path() / "open"));
}

TEST(PrivateFolder, AFileIsReplacedThroughANewSiblingAndALinkInItsPlaceIsNotFollowed) {
  TempDir tmp("pk-private");
  const fs::path folder = tmp.path() / "box";
  // The folder does not exist yet; the first write has to make it.
  auto first = replace_file_in_private_folder(folder, "a.ics", "one");
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(*first, folder / "a.ics");
  ASSERT_TRUE(replace_file_in_private_folder(folder, "a.ics", "two").has_value());
  EXPECT_EQ(read_all(folder / "a.ics"), "two");
  struct stat st {};
  ASSERT_EQ(::lstat((folder / "a.ics").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A link planted at the name is replaced, its target untouched.
  const fs::path victim = tmp.path() / "victim";
  std::ofstream(victim) << "keep";
  fs::create_symlink(victim, folder / "b.ics");
  ASSERT_TRUE(replace_file_in_private_folder(folder, "b.ics", "new").has_value());
  EXPECT_EQ(read_all(victim), "keep");
  EXPECT_FALSE(fs::is_symlink(folder / "b.ics"));
  EXPECT_EQ(read_all(folder / "b.ics"), "new");

  // A folder at the name: the system's error, and no sibling left behind.
  fs::create_directory(folder / "c.ics");
  EXPECT_FALSE(replace_file_in_private_folder(folder, "c.ics", "x").has_value());
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(folder)) {
    (void)e;
    ++entries;
  }
  // The three are a.ics, b.ics and the folder c.ics; a leftover temporary sibling would make four.
  EXPECT_EQ(entries, 3u);
}

}  // namespace
}  // namespace pk::platform
