// open_outside with a session bus: folders go to the file manager while one owns its name.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/testing/fake_xdg_open.h"
#include "platform/file_manager.h"
#include "platform/open_outside.h"
#include "platform/testing/fake_file_manager.h"
#include "platform/testing/wait.h"

namespace pk::platform {
namespace {

using pk::testing::wait_until;

// The names of this process's threads now.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "comm");
    std::string name;
    if (std::getline(in, name)) names.push_back(name);
  }
  return names;
}

// Runs first (the next test starts the watch, which then lasts for the process): opening a folder
// starts no watch of its own, so code and tests that never start it run without its thread, and
// the folder goes to xdg-open even while a file manager owns its name.
TEST(OpenOutsideWithABus, AFolderOpenedWithoutTheWatchGoesToXdgOpenAndStartsNoThread) {
  FakeXdgOpen xdg_open;
  const std::filesystem::path folder = xdg_open.dir() / "folder";
  std::filesystem::create_directory(folder);
  testing::FakeFileManager manager;
  ASSERT_TRUE(manager.wait_until_owned());
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(open_outside(folder.string()));
  ASSERT_TRUE(xdg_open.wait_for_calls(2));
  EXPECT_TRUE(manager.calls().empty());
  const auto names = thread_names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "file-manager"), 0);
  EXPECT_FALSE(file_manager_available());
}

TEST(OpenOutsideWithABus, AFolderGoesToTheFileManagerWhileItOwnsItsNameAndToXdgOpenOtherwise) {
  FakeXdgOpen xdg_open;
  const std::filesystem::path folder = xdg_open.dir() / "a folder ü";
  std::filesystem::create_directory(folder);
  std::ofstream(xdg_open.dir() / "file.txt") << "x";
  watch_file_manager();

  {
    testing::FakeFileManager manager;
    ASSERT_TRUE(manager.wait_until_owned());
    ASSERT_TRUE(wait_until([] { return file_manager_available(); }));
    EXPECT_TRUE(open_outside(folder.string()));
    ASSERT_TRUE(manager.wait_for_calls(1));
    const std::string expected_uri = "file://" + xdg_open.dir().string() + "/a%20folder%20%C3%BC";
    EXPECT_EQ(manager.calls(), (std::vector<std::vector<std::string>>{{expected_uri}}));

    // A file, an address and a relative folder name are no folders for the file manager.
    EXPECT_TRUE(open_outside((xdg_open.dir() / "file.txt").string()));
    EXPECT_TRUE(open_outside("https://example.invalid/"));
    ASSERT_TRUE(xdg_open.wait_for_calls(2));
    EXPECT_EQ(manager.calls().size(), 1u);
  }

  // The name is gone: the folder goes to xdg-open.
  ASSERT_TRUE(wait_until([] { return !file_manager_available(); }));
  EXPECT_TRUE(open_outside(folder.string()));
  ASSERT_TRUE(xdg_open.wait_for_calls(3));
  auto calls = xdg_open.calls();
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::vector<std::string>>{
                       {folder.string()}, {(xdg_open.dir() / "file.txt").string()}, {"https://example.invalid/"}}));
}

}  // namespace
}  // namespace pk::platform
