#include "platform/private_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "platform/testing/env_lookup.h"
#include "platform/testing/temp_dir.h"

namespace pk::platform {
namespace {

namespace fs = std::filesystem;
using pk::testing::TempDir;

// The id of a process that has ended.
pid_t ended_pid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

TEST(PrivateFolder, StaleFoldersOfEndedProcessesGoOthersStay) {
  TempDir base;
  const auto mine = make_private_folder(base.path(), "pk-tray-");
  ASSERT_TRUE(mine);
  struct stat st{};
  ASSERT_EQ(::stat(mine->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(mine->filename().string().starts_with("pk-tray-" + std::to_string(::getpid()) + "-"));

  const fs::path stale = base.path() / ("pk-tray-" + std::to_string(ended_pid()) + "-abc123");
  fs::create_directories(stale / "inner");
  const fs::path alive = base.path() / ("pk-tray-" + std::to_string(::getppid()) + "-abc123");
  const fs::path other_prefix = base.path() / ("pk-other-" + std::to_string(ended_pid()) + "-x");
  const fs::path no_pid = base.path() / "pk-tray-x-1";
  for (const auto& p : {alive, other_prefix, no_pid}) fs::create_directories(p);
  const fs::path link = base.path() / ("pk-tray-" + std::to_string(ended_pid()) + "-link");
  fs::create_directory_symlink(alive, link);

  remove_stale_private_folders(base.path(), "pk-tray-");
  EXPECT_FALSE(fs::exists(stale));
  for (const auto& p : {*mine, alive, other_prefix, no_pid}) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::is_symlink(link));
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

using pk::testing::env_of;

TEST(PrivateFolder, TheRuntimeFolderFirstElseTheTemporaryFolderWithTheUserId) {
  TempDir tmp("pk-private");
  const auto runtime = user_private_folder("box", env_of({{"XDG_RUNTIME_DIR", tmp.path().string()}}));
  ASSERT_TRUE(runtime.has_value()) << runtime.error();
  EXPECT_EQ(*runtime, tmp.path() / "box");
  const auto fallback = user_private_folder(
      "box", env_of({{"XDG_RUNTIME_DIR", "relative/run"}, {"TMPDIR", tmp.path().string()}}));
  ASSERT_TRUE(fallback.has_value()) << fallback.error();
  EXPECT_EQ(*fallback, tmp.path() / ("box-" + std::to_string(::geteuid())));
  struct stat st {};
  ASSERT_EQ(::lstat(fallback->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(PrivateFolder, ALinkAFolderOpenToOthersOrAFileAreRefusedAndNothingIsWrittenThrough) {
  TempDir tmp("pk-private");
  const fs::path elsewhere = tmp.path() / "elsewhere";
  fs::create_directory(elsewhere);
  ::chmod(elsewhere.c_str(), 0700);
  fs::create_directory_symlink(elsewhere, tmp.path() / "link");
  fs::create_directory(tmp.path() / "open");
  ::chmod((tmp.path() / "open").c_str(), 0755);
  std::ofstream(tmp.path() / "file") << "x";
  fs::create_directory(tmp.path() / "other");
  ::chmod((tmp.path() / "other").c_str(), 0700);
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
  EXPECT_EQ(entries, 3u);
}

}  // namespace
}  // namespace pk::platform
