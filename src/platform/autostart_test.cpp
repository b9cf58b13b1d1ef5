/*
 * Runs the login entry through enabling, asking and disabling in temporary folders, comparing the
 * written file byte for byte. Further cases feed it entries written by hand, a blocked folder and
 * an entry that cannot be examined, where an error must not pass for "off".
 */
#include "platform/autostart.h"

#include <gtest/gtest.h>

#include "platform/testing/temp_dir.h"

namespace pk::platform {
namespace {

using pk::testing::read_text;
using pk::testing::TempDir;
using pk::testing::write_text;

// No icon name is given, so the expected text below has no Icon line.
const AutostartEntry kEntry{"app.pelikord.desktop.desktop", "Pelikord", {"--hidden"}};

TEST(Autostart, EnableWritesAQuotedEntryWithTheLaunchArgument) {
  TempDir dir;
  const XdgUserFolders folders{dir.path() / "data", dir.path() / "config"};
  EXPECT_EQ(autostart_enabled(folders, kEntry), false);
  // The space forces quotes around the path. The file then holds two backslashes before the dollar
  // sign: one escapes it inside the quotes, the other escapes that backslash in the entry's string
  // value.
  ASSERT_TRUE(enable_autostart(folders, kEntry, "/opt/Pelikord $1/pelikord").has_value());
  EXPECT_EQ(read_text(dir.path() / "config/autostart/app.pelikord.desktop.desktop"),
            "[Desktop Entry]\nType=Application\nName=Pelikord\nExec=\"/opt/Pelikord \\\\$1/pelikord\" --hidden\n"
            "Terminal=false\nX-GNOME-Autostart-enabled=true\n");
  EXPECT_EQ(autostart_enabled(folders, kEntry), true);
  ASSERT_TRUE(disable_autostart(folders, kEntry).has_value());
  EXPECT_EQ(autostart_enabled(folders, kEntry), false);
  EXPECT_TRUE(disable_autostart(folders, kEntry).has_value());
}

TEST(Autostart, SwitchedOffEntriesAndUnwritableFolders) {
  TempDir dir;
  const XdgUserFolders folders{dir.path() / "data", dir.path() / "config"};
  write_text(dir.path() / "config/autostart/app.pelikord.desktop.desktop", "[Desktop Entry]\nHidden=true\n");
  EXPECT_EQ(autostart_enabled(folders, kEntry), false);
  write_text(dir.path() / "config/autostart/app.pelikord.desktop.desktop",
             "[Desktop Entry]\nX-GNOME-Autostart-enabled = false\n");
  // The spaces around '=' in this entry check that keys and values are trimmed.
  EXPECT_EQ(autostart_enabled(folders, kEntry), false);
  // A file where the autostart folder should be.
  const XdgUserFolders blocked{dir.path() / "data", dir.path() / "blocked"};
  write_text(dir.path() / "blocked/autostart", "");
  const auto r = enable_autostart(blocked, kEntry, "/usr/bin/pelikord");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("autostart"), std::string::npos);
  // A newline cannot be written in an Exec line, so this fails while the text is built.
  EXPECT_FALSE(enable_autostart(folders, kEntry, "/bad\npath").has_value());
}

TEST(Autostart, AnEntryThatCannotBeExaminedIsAnErrorNotOff) {
  TempDir dir;
  const XdgUserFolders folders{dir.path() / "data", dir.path() / "config"};
  std::filesystem::create_directories(dir.path() / "config/autostart");
  // A link to itself: looking at the entry fails (too many levels of links).
  const auto entry = dir.path() / "config/autostart/app.pelikord.desktop.desktop";
  std::filesystem::create_symlink(entry, entry);
  const auto r = autostart_enabled(folders, kEntry);
  // The message is evaluated only when the assertion fails, which is when r holds a value to read.
  ASSERT_FALSE(r.has_value()) << "read as " << *r;
  EXPECT_NE(r.error().find("app.pelikord.desktop.desktop"), std::string::npos) << r.error();
}

}  // namespace
}  // namespace pk::platform
