/*
 * Takes, contests, releases and retakes one lock within a single process, then tries a path that
 * cannot be opened.
 */
#include "platform/file_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "platform/testing/temp_dir.h"

namespace pk::platform {
namespace {

using pk::testing::TempDir;

TEST(FileLock, OneHolderAtATimeAndNotInherited) {
  TempDir dir;
  const auto path = dir.path() / "lock";
  auto first = lock_file_exclusive(path, "1234\n");
  ASSERT_TRUE(first) << first.error().reason;
  EXPECT_TRUE(::fcntl(first->get(), F_GETFD) & FD_CLOEXEC);

  // flock belongs to the open file, so a second open conflicts even in the same process.
  const auto second = lock_file_exclusive(path, "5678\n");
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().held_elsewhere);
  EXPECT_EQ(second.error().holder_note, "1234\n");

  first->reset();  // closing is what a process's end does
  auto third = lock_file_exclusive(path, "9\n");
  ASSERT_TRUE(third);
  // The shorter note leaves nothing of "1234\n" behind, because the file is truncated first.
  EXPECT_EQ(pk::testing::read_text(path), "9\n");

  const auto in_a_file = lock_file_exclusive(path / "below", "");
  ASSERT_FALSE(in_a_file);
  EXPECT_FALSE(in_a_file.error().held_elsewhere);
  EXPECT_EQ(in_a_file.error().reason, "Not a directory");
}

}  // namespace
}  // namespace pk::platform
