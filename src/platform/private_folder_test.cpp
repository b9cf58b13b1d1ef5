#include "platform/private_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

}  // namespace
}  // namespace pk::platform
