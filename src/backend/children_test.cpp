/*
 * Checks children.pid against the map in the back end's record after children are added, replaced
 * and removed, by one thread and by three at once, and checks the text form of exit codes. No
 * process is started, so the pids and program paths are made up. Each back end writes to a
 * temporary folder.
 */
#include "backend/children.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include <thread>

#include "fake_backend.h"

namespace pk::backend {
namespace {

namespace fs = std::filesystem;

TEST(ChildrenPid, LinesInNameOrderAndEmptyWithoutChildren) {
  fixtures::TempDir dir;
  const auto b = make_backend({"/r", DataLayout(dir.path()), 4123, "t", std::nullopt, std::nullopt});
  const fs::path file = dir.path() / "children.pid";
  // Registered in reverse name order, so the expected text shows that the order comes from the
  // map's keys, not from the calls.
  register_child_pid(*b, "worker", ChildRecord{30, "/r/php/php"});
  register_child_pid(*b, "serve", ChildRecord{20, "/r/php/php"});
  register_child_pid(*b, "ollama", ChildRecord{10, "/d/ollama/bin/ollama"});
  EXPECT_EQ(fixtures::read_file(file), "ollama 10 /d/ollama/bin/ollama\nserve 20 /r/php/php\nworker 30 /r/php/php\n");
  register_child_pid(*b, "serve", ChildRecord{21, "/r/php/php"});  // replaced, still one line
  EXPECT_EQ(fixtures::read_file(file), "ollama 10 /d/ollama/bin/ollama\nserve 21 /r/php/php\nworker 30 /r/php/php\n");
  // The second ollama is already gone: its erase does nothing and the save still runs.
  for (const char* name : {"worker", "serve", "ollama", "ollama"}) register_child_pid(*b, name, std::nullopt);
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(fs::file_size(file), 0u);
  EXPECT_TRUE(b->children.empty());
}

TEST(ChildrenPid, FileAlwaysShowsOneStateOfTheMapAndAFailedWriteKeepsTheMap) {
  fixtures::TempDir dir;
  const auto b = make_backend({"/r", DataLayout(dir.path()), 4123, "t", std::nullopt, std::nullopt});
  std::vector<std::thread> threads;
  for (const char* name : {"ollama", "serve", "worker"})
    threads.emplace_back([&, name] {
      // Each thread's last pid is 200, so the end state is the same however the calls interleave,
      // as long as map change and save share one lock.
      for (std::uint32_t i = 1; i <= 200; ++i) register_child_pid(*b, name, ChildRecord{i, "/x"});
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(fixtures::read_file(dir.path() / "children.pid"), "ollama 200 /x\nserve 200 /x\nworker 200 /x\n");

  // Each change replaces the file whole: a reader that opened it before still reads the state it
  // opened, never an emptied or half-written file.
  const int before = ::open((dir.path() / "children.pid").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(before, 0);
  register_child_pid(*b, "serve", std::nullopt);
  char buf[256];
  const ssize_t n = ::pread(before, buf, sizeof buf, 0);
  ::close(before);
  // A failed read returns -1, which as an unsigned length would be huge; clamped to 0 it gives an
  // empty text and a plain mismatch.
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(std::max<ssize_t>(n, 0))),
            "ollama 200 /x\nserve 200 /x\nworker 200 /x\n");
  EXPECT_EQ(fixtures::read_file(dir.path() / "children.pid"), "ollama 200 /x\nworker 200 /x\n");
  // A folder left where the temporary sibling goes does not stop later saves.
  fs::create_directories(dir.path() / "children.pid.tmp" / "inner");
  register_child_pid(*b, "worker", std::nullopt);
  EXPECT_EQ(fixtures::read_file(dir.path() / "children.pid"), "ollama 200 /x\n");

  fixtures::TempDir other;
  fs::create_directories(other.path() / "children.pid");  // a folder where the file should be
  const auto c = make_backend({"/r", DataLayout(other.path()), 4123, "t", std::nullopt, std::nullopt});
  // The save cannot put a file in place of the folder, but the map changes before it, so the
  // record stays.
  register_child_pid(*c, "serve", ChildRecord{5, "/x"});
  EXPECT_EQ(c->children.at("serve"), (ChildRecord{5, "/x"}));
}

TEST(FormatExitCode, SomeOrNone) {
  EXPECT_EQ(format_exit_code(0), "Some(0)");
  EXPECT_EQ(format_exit_code(255), "Some(255)");
  EXPECT_EQ(format_exit_code(-1), "Some(-1)");
  EXPECT_EQ(format_exit_code(std::nullopt), "None");
}

}  // namespace
}  // namespace pk::backend
