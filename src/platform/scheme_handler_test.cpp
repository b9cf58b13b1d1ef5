/*
 * Checks the registration in three stages: the pure text functions against tables of input and
 * wanted output, the installer against real files, and the finished entry against the desktop's
 * own tools. The file tests share the Registration fixture, which keeps data and configuration
 * below a temporary folder. The last test needs the gio program and a shell, since it has GLib
 * launch a small script through the installed entry and reads back the arguments the script saw.
 */
#include "platform/scheme_handler.h"

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <map>

#include "platform/testing/spawn.h"
#include "platform/testing/temp_dir.h"

namespace pk::platform {
namespace {

namespace fs = std::filesystem;
using pk::testing::TempDir;

// No icon is given, so these tests take the path without an icon, and the wanted desktop entry has
// no Icon line.
const UrlSchemeHandler kHandler{"pelikord", "app.pelikord.test-handler.desktop", "Pelikord"};

// A file that cannot be opened reads as an empty string, so a missing file shows up as a mismatch
// in the comparison.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void put(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  // The stream is a temporary, so it is flushed and closed at the end of this statement and the
  // bytes can be read right after.
  std::ofstream(p, std::ios::binary) << bytes;
}

TEST(UrlScheme, ExecArgumentQuoting) {
  // Most wanted values are raw strings and show the exact bytes of the Exec line: the one
  // backslash of "/o/a\\b" comes out as four. A tab is in the set that calls for quotes, yet its
  // wanted value is nullopt, because control characters are refused before quoting is considered.
  const struct {
    const char* in;
    std::optional<std::string> want;
  } cases[] = {
      // Quotes only where the rules require them: a launcher may take them literally.
      {"/opt/pelikord/pelikord", "/opt/pelikord/pelikord"},
      {"/o/100%", "/o/100%%"},
      {"/o/\xD0\xBF\xD0\xB5=x,y", "/o/\xD0\xBF\xD0\xB5=x,y"},
      {"", R"("")"},
      {"/opt/my apps/pelikord", R"("/opt/my apps/pelikord")"},
      {"/o/\"q\"", R"("/o/\\"q\\"")"},
      {"/o/$HOME/`x`", R"("/o/\\$HOME/\\`x\\`")"},
      {"/o/100% x", R"("/o/100%% x")"},
      {"/o/a\\b", R"("/o/a\\\\b")"},
      {"/o/'single' & ;|<>*?#()~", R"("/o/'single' & ;|<>*?#()~")"},
      {"/o/~", R"("/o/~")"},
      {"/o/a\nb", std::nullopt},
      {"/o/a\tb", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_exec_argument(c.in), c.want) << c.in;
}

TEST(UrlScheme, DefaultHandlerLine) {
  const std::string t = "x-scheme-handler/pelikord";
  // The same key under [Added Associations] must stay as it is, since only defaults sections are
  // edited. In the case replaced in place, the old spaces around '=' and the closing ';' go too,
  // because the whole line is rewritten.
  const struct {
    const char* what;
    const char* in;
    const char* want;
  } cases[] = {
      {"empty file", "", "[Default Applications]\nx-scheme-handler/pelikord=p.desktop\n"},
      {"no defaults section", "[Added Associations]\ntext/plain=a.desktop;\n",
       "[Added Associations]\ntext/plain=a.desktop;\n\n[Default Applications]\nx-scheme-handler/pelikord=p.desktop\n"},
      {"added to the first defaults section, after its last line",
       "[Default Applications]\ntext/plain=a.desktop\n\n[Added Associations]\nx-scheme-handler/pelikord=o.desktop;\n",
       "[Default Applications]\ntext/plain=a.desktop\nx-scheme-handler/pelikord=p.desktop\n\n"
       "[Added Associations]\nx-scheme-handler/pelikord=o.desktop;\n"},
      {"replaced in place", "# mine\n[Default Applications]\nx-scheme-handler/pelikord = old.desktop;\nb=c\n",
       "# mine\n[Default Applications]\nx-scheme-handler/pelikord=p.desktop\nb=c\n"},
      {"already there", "[Default Applications]\nx-scheme-handler/pelikord=p.desktop\n",
       "[Default Applications]\nx-scheme-handler/pelikord=p.desktop\n"},
      {"no final line feed", "[Default Applications]\na=b", "[Default Applications]\na=b\nx-scheme-handler/pelikord=p.desktop\n"},
      {"other scheme left alone", "[Default Applications]\nx-scheme-handler/pelikordx=q.desktop\n",
       "[Default Applications]\nx-scheme-handler/pelikordx=q.desktop\nx-scheme-handler/pelikord=p.desktop\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(with_default_handler(c.in, t, "p.desktop"), c.want) << c.what;
}

TEST(UrlScheme, FoldersFromTheEnvironment) {
  using Env = std::map<std::string, std::string>;
  auto folders = [](const Env& env) {
    // Capturing env by reference is enough, as the lookup is used only during this call.
    return xdg_user_folders([&](const std::string& n) -> std::optional<std::string> {
      auto it = env.find(n);
      if (it == env.end()) return std::nullopt;
      return it->second;
    });
  };
  auto f = folders({{"HOME", "/home/u"}});
  ASSERT_TRUE(f);
  EXPECT_EQ(f->data_home, "/home/u/.local/share");
  EXPECT_EQ(f->config_home, "/home/u/.config");
  // The two variables are judged one by one: the absolute data folder is taken while the
  // configuration folder falls back to the one below HOME.
  f = folders({{"HOME", "/home/u"}, {"XDG_DATA_HOME", "/d"}, {"XDG_CONFIG_HOME", "relative/c"}});
  ASSERT_TRUE(f);
  EXPECT_EQ(f->data_home, "/d");
  EXPECT_EQ(f->config_home, "/home/u/.config");  // a relative value is ignored
}

// Every test gets a fresh temporary folder. Neither data nor config exists in it at first, so the
// installer has to make what it needs.
class Registration : public ::testing::Test {
 protected:
  XdgUserFolders folders() const { return {dir_.path() / "data", dir_.path() / "config"}; }
  fs::path entry() const { return dir_.path() / "data" / "applications" / kHandler.desktop_id; }
  fs::path mimeapps() const { return dir_.path() / "config" / "mimeapps.list"; }
  TempDir dir_;
};

TEST_F(Registration, WritesOnceThenFindsEverythingInPlace) {
  // The list starts with a foreign default, to show that the installer adds its line and keeps the
  // others.
  put(mimeapps(), "[Default Applications]\ntext/html=browser.desktop\n");
  // Comparing with true is stricter than EXPECT_TRUE, which would only ask whether the result
  // holds a value: here an error and a false both fail.
  EXPECT_EQ(install_url_scheme_handler(folders(), kHandler, "/opt/pelikord/pelikord"), true);
  EXPECT_EQ(slurp(entry()),
            "[Desktop Entry]\nType=Application\nName=Pelikord\nExec=/opt/pelikord/pelikord %u\n"
            "MimeType=x-scheme-handler/pelikord;\nNoDisplay=true\nTerminal=false\n");
  EXPECT_EQ(slurp(mimeapps()),
            "[Default Applications]\ntext/html=browser.desktop\n"
            "x-scheme-handler/pelikord=app.pelikord.test-handler.desktop\n");
  struct stat st{};
  ASSERT_EQ(::stat(entry().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_FALSE(fs::exists(entry().string() + ".tmp"));

  // Same handler, same path: everything matches what is on disk, so the answer is false for
  // nothing written.
  EXPECT_EQ(install_url_scheme_handler(folders(), kHandler, "/opt/pelikord/pelikord"), false);

  // Another executable, or a lost default line, rewrites.
  EXPECT_EQ(install_url_scheme_handler(folders(), kHandler, "/opt/other/pelikord"), true);
  EXPECT_NE(slurp(entry()).find("Exec=/opt/other/pelikord %u\n"), std::string::npos);
  // The desktop entry still matches at this point, so the lost default line alone must bring about
  // the next true. The false after it shows that the list was repaired.
  put(mimeapps(), "[Default Applications]\ntext/html=browser.desktop\n");
  EXPECT_EQ(install_url_scheme_handler(folders(), kHandler, "/opt/other/pelikord"), true);
  EXPECT_EQ(install_url_scheme_handler(folders(), kHandler, "/opt/other/pelikord"), false);
}

TEST_F(Registration, MimeappsBehindALinkIsUpdatedWhereItLies) {
  const fs::path real = dir_.path() / "dotfiles" / "mimeapps.list";
  // The target has to exist before the install, because only a link that resolves is followed.
  put(real, "[Default Applications]\n");
  fs::create_directories(mimeapps().parent_path());
  fs::create_symlink(real, mimeapps());
  ASSERT_EQ(install_url_scheme_handler(folders(), kHandler, "/opt/pelikord/pelikord"), true);
  // A rename onto the link's own path would have left a plain file here and the old text in the
  // real one.
  EXPECT_TRUE(fs::is_symlink(mimeapps()));
  EXPECT_EQ(slurp(real), "[Default Applications]\nx-scheme-handler/pelikord=app.pelikord.test-handler.desktop\n");
}

TEST_F(Registration, UnwritableTargetsNameTheirPath) {
  // A folder where the desktop entry should be.
  fs::create_directories(entry());
  // The folder cannot be read as an entry, so the installer sees no current entry and goes on to
  // the save, which cannot replace a folder with a file.
  auto r = install_url_scheme_handler(folders(), kHandler, "/opt/pelikord/pelikord");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().path, entry());
  EXPECT_FALSE(r.error().reason.empty());
  EXPECT_FALSE(fs::exists(entry().string() + ".tmp"));
  // Clears the folder left by the first case, so the next one can put a plain file at the
  // applications path.
  fs::remove_all(folders().data_home);

  // A file where the applications folder should be.
  put(folders().data_home / "applications", "");
  r = install_url_scheme_handler(folders(), kHandler, "/opt/pelikord/pelikord");
  ASSERT_FALSE(r);
  // The error names the folder and not the entry below it, because making the folder fails before
  // the entry is saved.
  EXPECT_EQ(r.error().path, folders().data_home / "applications");
  fs::remove(folders().data_home / "applications");

  // A folder where mimeapps.list should be: nothing is written at all.
  fs::create_directories(mimeapps());
  // The list is read before the first write, so its failure must leave no desktop entry behind.
  r = install_url_scheme_handler(folders(), kHandler, "/opt/pelikord/pelikord");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().path, mimeapps());
  EXPECT_FALSE(fs::exists(entry()));

  // EXPECT_FALSE on the result itself means that it holds an error, not that it holds the value
  // false.
  EXPECT_FALSE(install_url_scheme_handler(folders(), kHandler, "/opt/a\nb"));
}

// The desktop's own tools find the handler, and starting the entry runs the program at a path full
// of characters that need quoting, with the link as its one argument. (A '%' is left out here: GLib
// looks for the program before it turns "%%" back into '%', so it cannot start such a path at all;
// the quoting table above covers it.)
TEST_F(Registration, TheDesktopStartsTheProgramWithTheLink) {
  const fs::path odd = dir_.path() / "my \"apps\" $HOME `x` 'y' a\\b";
  fs::create_directories(odd);
  const fs::path program = odd / "pelikord";
  const fs::path seen = dir_.path() / "seen.txt";
  // The script writes its own path and then each argument on a line of its own, so a link that was
  // split, lost or doubled would change the number of lines.
  put(program, "#!/bin/sh\nfor a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\"; done > '" + seen.string() + "'\n");
  // Without the execute permission the launcher could not start the script.
  fs::permissions(program, fs::perms::owner_all);
  ASSERT_EQ(install_url_scheme_handler(folders(), kHandler, program), true);

  // PATH is handed on so that gio can be found. The XDG variables in the list below all point into
  // the temporary folder, so the answer comes from the files just installed.
  const std::string path_env = "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  const std::string answer =
      pk::testing::run_program_output(
          {.argv = {"gio", "mime", "x-scheme-handler/pelikord"},
           .search_path = true,
           .env = std::vector<std::string>{path_env, "HOME=" + dir_.path().string(),
                                           "XDG_DATA_HOME=" + folders().data_home.string(),
                                           "XDG_CONFIG_HOME=" + folders().config_home.string(),
                                           "XDG_DATA_DIRS=" + dir_.path().string()}})
          .second;
  EXPECT_NE(answer.find(kHandler.desktop_id), std::string::npos) << answer;

  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry().c_str());
  ASSERT_NE(info, nullptr);
  GPid pid = 0;
  // A list of one element, built on the stack with no next or previous node, so there is nothing
  // to free. The cast is needed only because GList holds non-const pointers.
  GList uris{const_cast<char*>("pelikord://open/today"), nullptr, nullptr};
  GError* error = nullptr;
  // G_SPAWN_DO_NOT_REAP_CHILD leaves the child for the waitpid below; otherwise GLib would see to
  // it and the wait would fail. The callback hands the process id out through its data pointer.
  const gboolean launched = g_desktop_app_info_launch_uris_as_manager(
      info, &uris, nullptr, static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_SEARCH_PATH), nullptr,
      nullptr, [](GDesktopAppInfo*, GPid p, gpointer data) { *static_cast<GPid*>(data) = p; }, &pid, &error);
  ASSERT_TRUE(launched) << (error ? error->message : "");
  ASSERT_GT(pid, 0);
  int status = 0;
  // Waiting for the script to end makes sure that seen.txt is complete before it is read.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  g_object_unref(info);
  EXPECT_EQ(slurp(seen), program.string() + "\npelikord://open/today\n");
}

}  // namespace
}  // namespace pk::platform
