/*
 * Runs the registration against real files in a temporary directory, then reads back the desktop
 * entry, the icon and the log text. Each test gets its own fixture and so its own directory, which
 * stands in for the user's data and configuration folders.
 */
#include "app/url_scheme.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace pk::app {
namespace {

namespace fs = std::filesystem;

class UrlSchemeRegistration : public ::testing::Test {
 protected:
  UrlSchemeRegistration() {
    // mkdtemp writes the final name over the X's, so the template has to be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/pk-reg-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  ~UrlSchemeRegistration() override { fs::remove_all(dir_); }
  platform::XdgUserFolders folders() const { return {dir_ / "share", dir_ / "config"}; }
  fs::path entry() const { return dir_ / "share" / "applications" / kUrlSchemeDesktopId; }
  fs::path dir_;
};

TEST_F(UrlSchemeRegistration, WrittenOnceThenNothingToLog) {
  // The space in the path matters: the Exec line must quote the program, or the desktop would
  // split it into two arguments.
  const fs::path exe = "/opt/Pelikord Desktop/pelikord";
  const auto first = register_url_scheme(exe, folders());
  EXPECT_EQ(first, true);
  EXPECT_EQ(url_scheme_log_line(first), "scheme: pelikord:// зарегистрирована");
  std::ifstream in(entry());
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("Exec=\"/opt/Pelikord Desktop/pelikord\" %u\n"), std::string::npos) << text;
  EXPECT_NE(text.find("MimeType=x-scheme-handler/pelikord;\n"), std::string::npos) << text;
  // Menus and "open with" lists find the icon the entry names.
  EXPECT_NE(text.find("Icon=app.pelikord.desktop\n"), std::string::npos) << text;
  std::ifstream icon(dir_ / "share/icons/hicolor/256x256/apps/app.pelikord.desktop.png", std::ios::binary);
  std::string png((std::istreambuf_iterator<char>(icon)), std::istreambuf_iterator<char>());
  // These eight bytes are the PNG signature, so the check shows that image data arrived and not
  // just a file of that name.
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  // Notifications name this installed entry (the file name without ".desktop") and its icon.
  EXPECT_TRUE(fs::exists(dir_ / "share" / "applications" / (std::string(kDesktopEntryId) + ".desktop")));
  EXPECT_TRUE(fs::exists(dir_ / "share/icons/hicolor/256x256/apps" / (std::string(kAppIconName) + ".png")));

  // The same executable and folders again: everything is in place, so the result is false, which
  // is a success without a log line.
  const auto second = register_url_scheme(exe, folders());
  EXPECT_EQ(second, false);
  EXPECT_EQ(url_scheme_log_line(second), std::nullopt);
}

TEST_F(UrlSchemeRegistration, FailureTextNamesTheFile) {
  // A directory cannot be replaced by a file whatever the user's rights, so this failure also
  // occurs when the tests run as root.
  fs::create_directories(entry());  // a folder where the desktop entry goes
  const auto r = register_url_scheme("/opt/pelikord/pelikord", folders());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "scheme: запись " + entry().string() + " не удалась (Is a directory)");
  EXPECT_EQ(url_scheme_log_line(r), r.error());

  // The byte 0xFF never occurs in UTF-8. The directory from above still blocks the entry, so the
  // different reason shows that the path is checked before anything is written.
  const auto bad = register_url_scheme("/opt/\xff/pelikord", folders());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "scheme: запись " + entry().string() + " не удалась (the program's path is not UTF-8)");
}

// Notices name the installed icon; before any normal run installed it (an isolated run installs
// nothing) they get the icon file, written into the user's private folder.
TEST_F(UrlSchemeRegistration, NoticesGetTheIconFileUntilTheIconIsInstalled) {
  fs::create_directories(dir_ / "run");
  fs::permissions(dir_ / "run", fs::perms::owner_all, fs::perm_options::replace);
  // Every other name reads as unset, so the environment of the machine running the tests cannot
  // influence the result.
  const platform::EnvLookup env = [this](const std::string& name) -> std::optional<std::string> {
    if (name == "XDG_DATA_HOME") return (dir_ / "share").string();
    if (name == "XDG_CONFIG_HOME") return (dir_ / "config").string();
    if (name == "XDG_RUNTIME_DIR") return (dir_ / "run").string();
    if (name == "HOME") return dir_.string();
    return std::nullopt;
  };
  const auto file = notice_icon_file(env);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(*file, dir_ / "run" / "pelikord-icons" / "app.pelikord.desktop.png");
  std::ifstream in(*file, std::ios::binary);
  std::string png((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");

  // This checks only that the registration did not fail; an expected holding false would pass too.
  ASSERT_TRUE(register_url_scheme("/opt/pelikord/pelikord", folders()));
  EXPECT_EQ(notice_icon_file(env), std::nullopt);
}

}  // namespace
}  // namespace pk::app
