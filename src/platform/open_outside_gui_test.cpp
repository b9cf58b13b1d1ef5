// open_outside with a session bus: folders go to the file manager while one owns its name.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include "platform/testing/fake_xdg_open.h"
#include "platform/file_manager.h"
#include "platform/open_outside.h"
#include "platform/testing/fake_file_manager.h"

namespace pk::platform {
namespace {

template <typename Condition>
bool eventually(Condition condition) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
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
    ASSERT_TRUE(eventually([] { return file_manager_available(); }));
    EXPECT_EQ(open_outside(folder.string()), std::nullopt);
    ASSERT_TRUE(manager.wait_for_calls(1));
    const std::string expected_uri = "file://" + xdg_open.dir().string() + "/a%20folder%20%C3%BC";
    EXPECT_EQ(manager.calls(), (std::vector<std::vector<std::string>>{{expected_uri}}));

    // A file, an address and a relative folder name are no folders for the file manager.
    EXPECT_EQ(open_outside((xdg_open.dir() / "file.txt").string()), std::nullopt);
    EXPECT_EQ(open_outside("https://example.invalid/"), std::nullopt);
    ASSERT_TRUE(xdg_open.wait_for_calls(2));
    EXPECT_EQ(manager.calls().size(), 1u);
  }

  // The name is gone: the folder goes to xdg-open.
  ASSERT_TRUE(eventually([] { return !file_manager_available(); }));
  EXPECT_EQ(open_outside(folder.string()), std::nullopt);
  ASSERT_TRUE(xdg_open.wait_for_calls(3));
  auto calls = xdg_open.calls();
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::vector<std::string>>{
                       {folder.string()}, {(xdg_open.dir() / "file.txt").string()}, {"https://example.invalid/"}}));
}

}  // namespace
}  // namespace pk::platform
