#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "platform/testing/temp_dir.h"

namespace pk::platform {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  pk::testing::TempDir temp_;
  const fs::path& dir_ = temp_.path();
};

TEST_F(FilesTest, CopyFileReplacesAndKeepsTheMode) {
  ASSERT_TRUE(overwrite_file(dir_ / "src", "new"));
  ::chmod((dir_ / "src").c_str(), 0750);
  ASSERT_TRUE(overwrite_file(dir_ / "dst", "older and longer"));
  ASSERT_TRUE(copy_regular_file(dir_ / "src", dir_ / "dst"));
  EXPECT_EQ(read_file(dir_ / "dst"), "new");
  EXPECT_EQ(fs::status(dir_ / "dst").permissions(), static_cast<fs::perms>(0750));
}

TEST_F(FilesTest, CopyFileRefusesWhatIsNoRegularFile) {
  ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0600), 0);
  EXPECT_FALSE(copy_regular_file(dir_ / "pipe", dir_ / "out"));  // returns at once, no writer needed
  fs::create_directories(dir_ / "folder");
  EXPECT_EQ(copy_regular_file(dir_ / "folder", dir_ / "out").error(), "Is a directory");
  EXPECT_FALSE(fs::exists(dir_ / "out"));
}

TEST_F(FilesTest, WriteThenRenameFailures) {
  ASSERT_TRUE(write_file_then_rename(dir_ / "t.tmp", dir_ / "t", "one"));
  EXPECT_EQ(read_file(dir_ / "t"), "one");
  EXPECT_FALSE(fs::exists(dir_ / "t.tmp"));

  // A file cannot be renamed over a folder: the temporary file stays beside it.
  fs::create_directories(dir_ / "busy" / "inner");
  const auto failed = write_file_then_rename(dir_ / "busy.tmp", dir_ / "busy", "two");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Is a directory");
  EXPECT_TRUE(fs::is_directory(dir_ / "busy" / "inner"));
  EXPECT_EQ(read_file(dir_ / "busy.tmp"), "two");

  EXPECT_EQ(read_file(dir_ / "none").error(), "No such file or directory");
}

TEST_F(FilesTest, CreationTimeStaysThroughWritesAndChangesWithANewFile) {
  const fs::path f = dir_ / "db";
  ASSERT_TRUE(overwrite_file(f, "one"));
  const auto created = file_creation_time_ns(f);
  ASSERT_TRUE(created) << created.error();
  const auto now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(*created, now_ns);
  EXPECT_GT(*created, now_ns - std::int64_t{60} * 1'000'000'000);

  ASSERT_TRUE(append_to_file(f, "two"));
  EXPECT_EQ(file_creation_time_ns(f), created);
  // The file system's clock is coarse (a few ms): a file made again once it has moved on has a
  // creation time of its own.
  for (int i = 0; i < 100000 && file_creation_time_ns(dir_ / "tick").value_or(0) <= *created; ++i) {
    fs::remove(dir_ / "tick");
    ASSERT_TRUE(overwrite_file(dir_ / "tick", ""));
  }
  fs::remove(f);
  ASSERT_TRUE(overwrite_file(f, "again"));
  EXPECT_GT(file_creation_time_ns(f).value_or(0), *created);

  EXPECT_EQ(file_creation_time_ns(dir_ / "none").error(), "No such file or directory");
}

}  // namespace
}  // namespace pk::platform
