/*
 * Runs the operations of files.h against real files, links, folders and named pipes, and checks
 * both the returned value and what is left on disk. The tests share a fixture that supplies a
 * working folder; each arranges its own entries there, mostly with overwrite_file and
 * std::filesystem, before it calls the operation it is about. Several plant something outside the
 * path being worked on and read it back at the end, which shows that no link was followed.
 * Failures are compared by their text, so those checks depend on the system's English messages.
 */
#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>

#include "platform/testing/temp_dir.h"

namespace pk::platform {
namespace {

namespace fs = std::filesystem;

// GoogleTest constructs a new fixture object for each test, so a test cannot rely on entries made
// by another.
class FilesTest : public ::testing::Test {
 protected:
  pk::testing::TempDir temp_;
  // Refers to what temp_ hands out, so it must stay declared after temp_: members are initialised
  // in order of declaration.
  const fs::path& dir_ = temp_.path();
};

TEST_F(FilesTest, CopyFileReplacesAndKeepsTheMode) {
  // overwrite_file creates files with 0600, so the 0750 set next can reach the copy only from the
  // source.
  ASSERT_TRUE(overwrite_file(dir_ / "src", "new"));
  ::chmod((dir_ / "src").c_str(), 0750);
  // Longer than the new content on purpose: without truncation the copy would read "newer and
  // longer".
  ASSERT_TRUE(overwrite_file(dir_ / "dst", "older and longer"));
  ASSERT_TRUE(copy_regular_file(dir_ / "src", dir_ / "dst"));
  EXPECT_EQ(read_file(dir_ / "dst"), "new");
  // The mode given to open counts only for a new file; as dst already existed, its bits come from
  // the chmod that ends the copy.
  EXPECT_EQ(fs::status(dir_ / "dst").permissions(), static_cast<fs::perms>(0750));
}

TEST_F(FilesTest, CopyFileRefusesWhatIsNoRegularFile) {
  ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0600), 0);
  EXPECT_FALSE(copy_regular_file(dir_ / "pipe", dir_ / "out"));  // returns at once, no writer needed
  fs::create_directories(dir_ / "folder");
  EXPECT_EQ(copy_regular_file(dir_ / "folder", dir_ / "out").error(), "Is a directory");
  // The source is examined before the target is opened, so a refused copy does not leave an empty
  // file behind.
  EXPECT_FALSE(fs::exists(dir_ / "out"));
}

TEST_F(FilesTest, DataFilesAreRegularFilesReadUpToTheirLimit) {
  ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0600), 0);  // no writer: an open that waits would hang
  // A device whose reads never end; it is refused by its type, before any byte is read.
  fs::create_symlink("/dev/zero", dir_ / "zero");
  fs::create_directories(dir_ / "folder");
  ASSERT_TRUE(overwrite_file(dir_ / "ten", "0123456789"));
  fs::create_symlink(dir_ / "ten", dir_ / "link-to-ten");
  struct Case {
    const char* name;
    std::size_t limit;
    std::expected<std::string, std::string> want;
  };
  // With limit 10 the first read asks for 11 bytes and gets 10, the next finds the end, and the
  // content is returned. With limit 9 the first read asks for 10 and gets them all, which is over
  // the limit.
  const Case cases[] = {
      {"ten", 10, "0123456789"},
      {"link-to-ten", 10, "0123456789"},
      {"ten", 9, std::unexpected("larger than the limit")},
      {"pipe", 10, std::unexpected("not a regular file")},
      {"zero", 10, std::unexpected("not a regular file")},
      {"folder", 10, std::unexpected("not a regular file")},
      {"missing", 10, std::unexpected("No such file or directory")},
  };
  for (const Case& c : cases) EXPECT_EQ(read_data_file(dir_ / c.name, c.limit), c.want) << c.name << " " << c.limit;
}

TEST_F(FilesTest, ANewProgramFileIsNeverOneThatAlreadyStands) {
  // Under this mask open alone would give 0700 & ~0177 = 0600; the fchmod that follows restores
  // 0700. The mask belongs to the whole process, so it is put back before anything else is
  // checked.
  const mode_t old_mask = ::umask(0177);  // a mask that would take the owner's execute bit
  auto made = create_program_file(dir_ / "program");
  ::umask(old_mask);
  ASSERT_TRUE(made) << made.error();
  ASSERT_TRUE(write_all(made->get(), "#!/bin/sh\n"));
  ASSERT_TRUE(sync_and_close(std::move(*made)));
  EXPECT_EQ(read_file(dir_ / "program"), "#!/bin/sh\n");
  EXPECT_EQ(fs::status(dir_ / "program").permissions(), static_cast<fs::perms>(0700));

  ASSERT_TRUE(overwrite_file(dir_ / "target", "kept"));
  fs::create_symlink(dir_ / "target", dir_ / "link");
  fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
  // O_EXCL refuses a link itself, even a dangling one, so neither the file behind "link" is
  // written nor "nowhere" created.
  for (const char* name : {"program", "link", "dangling"})
    EXPECT_EQ(create_program_file(dir_ / name).error(), "File exists") << name;
  EXPECT_EQ(read_file(dir_ / "target"), "kept");
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
}

TEST_F(FilesTest, AFileIsReadInPiecesOfAtMostTheSizeAndNeverThroughALink) {
  const std::string text(10'000, 'x');
  // 10,003 bytes in pieces of 4096 arrive as 4096, 4096 and 1811, so the last, short piece must be
  // handed over too.
  ASSERT_TRUE(overwrite_file(dir_ / "f", text + "end"));
  std::string got;
  std::size_t largest = 0;
  ASSERT_TRUE(read_file_in_pieces(dir_ / "f", 4096, [&](std::string_view piece) {
    largest = std::max(largest, piece.size());
    got += piece;
  }));
  EXPECT_EQ(got, text + "end");
  EXPECT_EQ(largest, 4096u);
  fs::create_symlink(dir_ / "f", dir_ / "link");
  const auto noop = [](std::string_view) {};
  EXPECT_FALSE(read_file_in_pieces(dir_ / "link", 4096, noop));
  // A folder can be opened for reading, so it is the file type check that refuses it, not the
  // open.
  EXPECT_EQ(read_file_in_pieces(dir_, 4096, noop), std::unexpected(std::string("not a regular file")));
}

TEST_F(FilesTest, AtomicSaveLeavesNoSibling) {
  ASSERT_TRUE(save_file_atomically(dir_ / "t", "one"));
  EXPECT_EQ(read_file(dir_ / "t"), "one");
  EXPECT_FALSE(fs::exists(dir_ / "t.tmp"));

  // A file cannot be renamed over a folder: the folder stays and the written sibling goes.
  fs::create_directories(dir_ / "busy" / "inner");
  const auto failed = save_file_atomically(dir_ / "busy", "two");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Is a directory");
  EXPECT_TRUE(fs::is_directory(dir_ / "busy" / "inner"));
  EXPECT_FALSE(fs::exists(dir_ / "busy.tmp"));

  EXPECT_EQ(read_file(dir_ / "none").error(), "No such file or directory");
}

TEST_F(FilesTest, WhateverStandsWhereTheSiblingGoesIsClearedWithoutFollowingItAndTheSaveGoesThrough) {
  ASSERT_TRUE(overwrite_file(dir_ / "elsewhere", "mine"));
  fs::create_directories(dir_ / "outside");
  ASSERT_TRUE(overwrite_file(dir_ / "outside" / "kept", "kept"));
  // Each entry pairs a label with a function that plants the stray at the path it is given. An
  // ASSERT inside such a function leaves only that function, not the test.
  const std::pair<const char*, std::function<void(const fs::path&)>> strays[] = {
      {"a link to a file", [&](const fs::path& p) { fs::create_symlink(dir_ / "elsewhere", p); }},
      {"a dangling link", [&](const fs::path& p) { fs::create_symlink(dir_ / "nowhere", p); }},
      {"a link to a folder", [&](const fs::path& p) { fs::create_directory_symlink(dir_ / "outside", p); }},
      {"a folder with files, folders and links in it",
       [&](const fs::path& p) {
         fs::create_directories(p / "deeper" / "still");
         ASSERT_TRUE(overwrite_file(p / "deeper" / "file", "x"));
         fs::create_directory_symlink(dir_ / "outside", p / "deeper" / "link");
         ::chmod((p / "deeper" / "still").c_str(), 0500);  // cannot be written, yet its parent can
       }},
      {"a named pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a hard link to another file", [&](const fs::path& p) { fs::create_hard_link(dir_ / "elsewhere", p); }},
      {"a file an earlier run left", [](const fs::path& p) { ASSERT_TRUE(overwrite_file(p, "half")); }},
  };
  int n = 0;
  for (const auto& [what, make] : strays) {
    SCOPED_TRACE(what);
    // A target of its own for every case, so one stray cannot affect the next.
    const fs::path target = dir_ / ("saved" + std::to_string(n++));
    make(temporary_sibling(target));
    // The stray is planted once: the first save has to clear it, the second replaces a target that
    // already exists.
    for (const char* text : {"first", "second"}) {  // and every later save too
      const auto saved = save_file_atomically(target, text);
      ASSERT_TRUE(saved) << saved.error();
      EXPECT_EQ(read_file(target), text);
      EXPECT_EQ(fs::status(target).permissions(), static_cast<fs::perms>(kPrivateFileMode));
      // symlink_status looks at the link itself; a plain exists would follow a dangling link and
      // report it as gone.
      EXPECT_FALSE(fs::exists(fs::symlink_status(temporary_sibling(target))));
    }
    // The hard link case matters here: truncating the sibling in place would empty this file as
    // well, while unlinking removes only the extra name.
    EXPECT_EQ(read_file(dir_ / "elsewhere"), "mine");
    EXPECT_EQ(read_file(dir_ / "outside" / "kept"), "kept");
  }
}

TEST_F(FilesTest, ATreeIsRemovedWithoutFollowingItsLinks) {
  fs::create_directories(dir_ / "outside");
  ASSERT_TRUE(overwrite_file(dir_ / "outside" / "kept", "kept"));
  fs::create_directories(dir_ / "tree" / "a" / "b");
  ASSERT_TRUE(overwrite_file(dir_ / "tree" / "a" / "b" / "f", "x"));
  fs::create_directory_symlink(dir_ / "outside", dir_ / "tree" / "a" / "link");
  fs::create_directory_symlink(dir_ / "outside", dir_ / "top-link");
  // "missing" was never made: nothing at the path counts as removed.
  for (const char* name : {"tree", "top-link", "missing"}) {
    const auto removed = remove_tree(dir_ / name);
    EXPECT_TRUE(removed) << name << ": " << removed.error();
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / name))) << name;
  }
  EXPECT_EQ(read_file(dir_ / "outside" / "kept"), "kept");
}

TEST_F(FilesTest, CreationTimeStaysThroughWritesAndChangesWithANewFile) {
  const fs::path f = dir_ / "db";
  ASSERT_TRUE(overwrite_file(f, "one"));
  // Folds a failed call and an absent creation time into one error, so callers can use value_or(0)
  // for either.
  const auto created = [](const fs::path& p) -> std::expected<std::int64_t, std::string> {
    auto times = file_times(p);
    if (!times) return std::unexpected(times.error());
    if (!times->created_ns) return std::unexpected("no creation time");
    return *times->created_ns;
  };
  const auto first = file_times(f);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(first->created_ns) << "the test folder's file system keeps creation times";
  const std::int64_t created_ns = *first->created_ns;
  const auto now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(created_ns, now_ns);
  EXPECT_GT(created_ns, now_ns - std::int64_t{60} * 1'000'000'000);

  ASSERT_TRUE(append_to_file(f, "two"));
  const auto written = file_times(f);
  ASSERT_TRUE(written);
  // Not strictly greater, because both writes may fall within one tick of the file system's clock.
  EXPECT_GE(written->modified_ns, first->modified_ns);
  EXPECT_EQ(created(f), created_ns);
  // The file system's clock is coarse (a few ms): a file made again once it has moved on has a
  // creation time of its own.
  for (int i = 0; i < 100000 && created(dir_ / "tick").value_or(0) <= created_ns; ++i) {
    // Truncating would keep the same file and its creation time, so it is removed first. On the
    // first round there is none: value_or(0) lets the loop start, and removing a missing file is
    // no error.
    fs::remove(dir_ / "tick");
    ASSERT_TRUE(overwrite_file(dir_ / "tick", ""));
  }
  fs::remove(f);
  ASSERT_TRUE(overwrite_file(f, "again"));
  EXPECT_GT(created(f).value_or(0), created_ns);

  EXPECT_EQ(created(dir_ / "none").error(), "No such file or directory");
}

}  // namespace
}  // namespace pk::platform
