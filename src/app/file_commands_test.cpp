/*
 * Runs the commands against a fake xdg-open that records what it is given and can be told to fail.
 * The tests compare the recorded arguments with the expected ones, and for refused input check
 * both the error text and that nothing was launched. Calendar tests point XDG_RUNTIME_DIR at a
 * temporary folder, because the event file is written below it. Successful launches are waited for
 * before the record is read.
 */
#include "app/file_commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/i18n.h"
#include "platform/testing/fake_xdg_open.h"
#include "platform/testing/temp_dir.h"

namespace pk::app {
namespace {

namespace fs = std::filesystem;
using OpenCalls = std::vector<std::vector<std::string>>;

// No test here loads translations or sets a language, so the expected refusals are the Russian
// texts as they are passed to translate.
const std::string kLinkRefusal = "Можно открыть только адрес http, https или mailto";
const std::string kFolderRefusal = "Не получилось открыть папку";
const std::string kEventRefusal = "Не получилось открыть событие";

TEST(FileCommands, OpenExternalTakesWebAndMailAddressesAndLaunchesTheirSerialization) {
  platform::FakeXdgOpen xdg_open;
  // The NUL case needs its explicit length: 20 characters of address, the NUL and "x" make 22. A
  // bare literal would stop at the NUL and become an address that is accepted.
  const struct {
    std::string url;
    std::optional<std::string> launched;  // what xdg-open is given; nothing: refused
  } cases[] = {
      {"https://example.com/a?b=1", "https://example.com/a?b=1"},
      {"HTTPS://EXAMPLE.COM/Path", "https://example.com/Path"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080/"},
      {"mailto:someone@example.com", "mailto:someone@example.com"},
      {"mailto:", "mailto:"},
      // Forms the desktop's handler and browsers read otherwise go out as the parser read them.
      {"https:/\\evil.example/", "https://evil.example/"},
      {"http:///x.example", "http://x.example/"},
      {"https:x.example", "https://x.example/"},
      {"https://example.com/a b", "https://example.com/a%20b"},
      {"file:///etc/passwd", std::nullopt},
      {"ftp://example.com/", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"not a url", std::nullopt},
      {"", std::nullopt},
      {"https:///", std::nullopt},
      {"https://exa\tmple.com/", std::nullopt},
      {"https://example.com/\n--evil", std::nullopt},
      {" https://example.com/", std::nullopt},
      {"https://example.com/ ", std::nullopt},
      {std::string("https://example.com/\0x", 22), std::nullopt},
      {"https://example.com/\x7f", std::nullopt},
  };
  OpenCalls expected;
  for (const auto& c : cases) {
    const auto result = open_external(c.url);
    if (c.launched) {
      EXPECT_TRUE(result.has_value()) << c.url;
      expected.push_back({*c.launched});
    } else {
      ASSERT_FALSE(result.has_value()) << c.url;
      EXPECT_EQ(result.error(), kLinkRefusal) << c.url;
    }
  }
  ASSERT_TRUE(xdg_open.wait_for_calls(expected.size()));
  auto calls = xdg_open.calls();
  // Both lists are sorted, so the order of the launches does not matter, while a missing, repeated
  // or altered address still makes them differ.
  std::sort(calls.begin(), calls.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(calls, expected);
}

TEST(FileCommands, ALauncherThatFindsNoProgramIsAFailureWithItsReason) {
  platform::FakeXdgOpen xdg_open({.exit_code = 3});
  const std::string reason = "xdg-open: no program is set to open it (exit code 3)";
  // A link's error is the reason alone; the folder and event errors below have their refusal and
  // ": " before it.
  const auto link = open_external("https://example.com/");
  ASSERT_FALSE(link.has_value());
  EXPECT_EQ(link.error(), reason);
  pk::testing::TempDir tmp("pk-open-failing");
  const auto folder = open_folder(tmp.path().string());
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error(), kFolderRefusal + ": " + reason);
  ::setenv("XDG_RUNTIME_DIR", tmp.path().c_str(), 1);
  // The name and text are acceptable and the runtime folder is writable, so the launcher is what
  // fails. The variable is unset before the next assertion, which could otherwise leave the test
  // with it still set.
  const auto event = open_ics("Meeting", "BEGIN:VCALENDAR\r\nEND:VCALENDAR");
  ::unsetenv("XDG_RUNTIME_DIR");
  ASSERT_FALSE(event.has_value());
  EXPECT_EQ(event.error(), kEventRefusal + ": " + reason);
  // No wait is needed: each error already carries the launcher's exit code, so all three runs have
  // ended.
  EXPECT_EQ(xdg_open.calls().size(), 3u);
}

TEST(FileCommands, OpenFolderWantsAnAbsolutePathOfAnExistingFolder) {
  platform::FakeXdgOpen xdg_open;
  pk::testing::TempDir tmp("pk-open-folder");
  pk::testing::write_text(tmp.path() / "file.txt", "x");
  fs::create_directory_symlink(tmp.path(), tmp.path() / "link");
  // Two of these would name existing folders but for one rule each: "." does not begin with '/',
  // and the last path, cut at its NUL, is the temporary folder itself.
  for (const std::string& path : {std::string("relative/folder"), std::string("."), (tmp.path() / "file.txt").string(),
                                 (tmp.path() / "missing").string(), std::string(""),
                                 tmp.path().string() + std::string("\0/x", 3)}) {
    const auto result = open_folder(path);
    ASSERT_FALSE(result.has_value()) << path;
    EXPECT_EQ(result.error(), kFolderRefusal);
  }
  EXPECT_TRUE(xdg_open.calls().empty());
  // Without a file manager on a bus, folders go to xdg-open, exactly as sent.
  ASSERT_TRUE(open_folder(tmp.path().string()).has_value());
  // The link's name and the closing slash have to reach xdg-open, which shows that the path is not
  // resolved or tidied on the way.
  ASSERT_TRUE(open_folder((tmp.path() / "link").string() + "/").has_value());
  ASSERT_TRUE(xdg_open.wait_for_calls(2));
  auto calls = xdg_open.calls();
  std::sort(calls.begin(), calls.end());
  // The expected list is already in sorted order, since a path sorts before a longer one that
  // begins with it.
  EXPECT_EQ(calls, (OpenCalls{{tmp.path().string()}, {(tmp.path() / "link").string() + "/"}}));
}

// Gives each calendar test its own runtime folder and launcher record. The calendar folder is only
// named here, not created, so a test can tell whether open_ics made it. run has to be declared
// before folder, whose initializer reads it.
class OpenIcs : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("XDG_RUNTIME_DIR", run.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("XDG_RUNTIME_DIR"); }
  pk::testing::TempDir run{"pk-open-ics"};
  fs::path folder = run.path() / "pelikord-ics";
  platform::FakeXdgOpen xdg_open;
};

TEST_F(OpenIcs, WritesTheContentAsSentAndOpensTheFileAndALaterCallReplacesIt) {
  // The blanks after the last line break are there to show that accepted text is written byte for
  // byte, not trimmed.
  const std::string first = "BEGIN:VCALENDAR\r\nSUMMARY:one\r\nEND:VCALENDAR\r\n  ";
  ASSERT_TRUE(open_ics("Meeting.ics", first).has_value());
  EXPECT_EQ(pk::testing::read_text(folder / "Meeting.ics"), first);
  struct stat st {};
  // lstat does not follow links, so the mode checked is that of the folder itself.
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // "Meeting" and "Meeting.ics" lead to the same file. The second text is shorter than the first,
  // so bytes left over from the first would show.
  ASSERT_TRUE(open_ics("Meeting", "BEGIN:VCALENDAR\r\nSUMMARY:two\r\nEND:VCALENDAR").has_value());
  EXPECT_EQ(pk::testing::read_text(folder / "Meeting.ics"), "BEGIN:VCALENDAR\r\nSUMMARY:two\r\nEND:VCALENDAR");
  ASSERT_TRUE(xdg_open.wait_for_calls(2));
  EXPECT_EQ(xdg_open.calls(), (OpenCalls{{(folder / "Meeting.ics").string()}, {(folder / "Meeting.ics").string()}}));
  // A single entry means the replacement left no temporary or second file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

TEST_F(OpenIcs, ARefusedNameOrTextWritesNothing) {
  // In turn: a doubled extension, a name that climbs out of the folder, and text whose line break
  // lacks the carriage return.
  for (const auto& [name, content] : std::vector<std::pair<std::string, std::string>>{
           {"a.ics.ics", "BEGIN:VCALENDAR\r\nEND:VCALENDAR"},
           {"../../x", "BEGIN:VCALENDAR\r\nEND:VCALENDAR"},
           {"ok", "BEGIN:VCALENDAR\nEND:VCALENDAR"},
       }) {
    const auto result = open_ics(name, content);
    ASSERT_FALSE(result.has_value()) << name;
    EXPECT_EQ(result.error(), kEventRefusal);
  }
  // Not even the calendar folder exists, so the refusal came before any work on disk.
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(xdg_open.calls().empty());
}

TEST_F(OpenIcs, AFolderThatIsALinkAnotherUsersOrOpenToOthersIsRefusedAndNothingIsWrittenThrough) {
  const fs::path target = run.path() / "planted";
  fs::create_directory(target);
  ::chmod(target.c_str(), 0700);
  // An unexpected success gives an empty text, so the search for the message fails as well.
  const auto refused = [&] {
    const auto result = open_ics("Meeting", "BEGIN:VCALENDAR\r\nEND:VCALENDAR");
    EXPECT_FALSE(result.has_value());
    return result.has_value() ? "" : result.error();
  };
  // Each step breaks one condition: first the folder is a link to a private folder, then it is
  // open to others, then it has another owner. The mode is set back to 0700 before the owner
  // changes, so that the owner is the only thing wrong.
  fs::create_directory_symlink(target, folder);
  EXPECT_NE(refused().find("not a private folder"), std::string::npos);
  fs::remove(folder);
  fs::create_directory(folder);
  ::chmod(folder.c_str(), 0777);
  EXPECT_NE(refused().find("not a private folder"), std::string::npos);
  ::chmod(folder.c_str(), 0700);
  ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);  // the tests run as root
  EXPECT_NE(refused().find("not a private folder"), std::string::npos);
  // The link's target is still empty, so the refusal came before anything was written through it.
  EXPECT_TRUE(fs::is_empty(target));
  EXPECT_TRUE(fs::is_empty(folder));
  EXPECT_TRUE(xdg_open.calls().empty());
}

TEST(FileCommands, PickFileKnowsTwoKindsExactly) {
  EXPECT_EQ(pick_file_filter("mail")->name, "mbox, eml");
  EXPECT_EQ(pick_file_filter("mail")->extensions, (std::vector<std::string>{"mbox", "mbx", "eml"}));
  EXPECT_EQ(pick_file_filter("backup")->extensions, (std::vector<std::string>{"pkbackup"}));
  // Kinds are compared exactly: another case, a leading blank or an extra letter gives no filter.
  for (const char* kind : {"Mail", "MAIL", " mail", "", "backups"}) {
    EXPECT_FALSE(pick_file_filter(kind).has_value()) << kind;
    const auto refused = pick_file(kind);  // refused before any dialog (there is no display here)
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), kFolderRefusal);
  }
}

}  // namespace
}  // namespace pk::app
