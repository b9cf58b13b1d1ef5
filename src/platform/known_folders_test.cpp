/*
 * Checks the folder lookups against a table of made-up environments, without changing the
 * process's own variables. Each row goes through all six lookups, so it shows how one set of
 * variables affects every folder at once.
 */
#include "platform/known_folders.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <map>

namespace pk::platform {
namespace {

// One rule for every folder: a variable counts only when it holds an absolute path; without an
// absolute HOME the effective user's password entry names the home folder.
TEST(KnownFolders, XdgRules) {
  using Env = std::map<std::string, std::string>;
  // The rows without a usable HOME expect this folder, so the test needs the effective user to
  // have a password entry with an absolute home folder.
  const std::string pw = ::getpwuid(::geteuid())->pw_dir;
  const struct {
    const char* name;
    Env env;
    std::string home, data, config, cache, runtime, temp;  // runtime "": none
  } cases[] = {
      {"home only", {{"HOME", "/h"}}, "/h", "/h/.local/share", "/h/.config", "/h/.cache", "", "/tmp"},
      {"every variable absolute",
       {{"HOME", "/h"},
        {"XDG_DATA_HOME", "/x/data"},
        {"XDG_CONFIG_HOME", "/x/config"},
        {"XDG_CACHE_HOME", "/x/cache"},
        {"XDG_RUNTIME_DIR", "/run/user/7"},
        {"TMPDIR", "/var/tmp"}},
       "/h", "/x/data", "/x/config", "/x/cache", "/run/user/7", "/var/tmp"},
      {"relative and empty values ignored",
       {{"HOME", "/h"},
        {"XDG_DATA_HOME", "rel"},
        {"XDG_CONFIG_HOME", "./c"},
        {"XDG_CACHE_HOME", ""},
        {"XDG_RUNTIME_DIR", "run"},
        {"TMPDIR", "tmp"}},
       "/h", "/h/.local/share", "/h/.config", "/h/.cache", "", "/tmp"},
      {"relative HOME", {{"HOME", "h"}}, pw, pw + "/.local/share", pw + "/.config", pw + "/.cache", "", "/tmp"},
      {"empty HOME", {{"HOME", ""}}, pw, pw + "/.local/share", pw + "/.config", pw + "/.cache", "", "/tmp"},
      {"nothing set", {}, pw, pw + "/.local/share", pw + "/.config", pw + "/.cache", "", "/tmp"},
  };
  for (const auto& c : cases) {
    // A name missing from the map gives nothing while an empty value is passed on as it is, which
    // keeps the unset and the empty rows apart.
    const EnvLookup env = [&](const std::string& n) -> std::optional<std::string> {
      auto it = c.env.find(n);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    // An expected that holds an error never equals a path, so a failed lookup fails the check too.
    EXPECT_EQ(home_dir(env), std::filesystem::path(c.home)) << c.name;
    EXPECT_EQ(user_data_dir(env), std::filesystem::path(c.data)) << c.name;
    EXPECT_EQ(user_config_dir(env), std::filesystem::path(c.config)) << c.name;
    EXPECT_EQ(user_cache_dir(env), std::filesystem::path(c.cache)) << c.name;
    // No runtime folder becomes an empty path, to match the empty string in the table.
    EXPECT_EQ(runtime_dir(env).value_or(""), std::filesystem::path(c.runtime)) << c.name;
    EXPECT_EQ(temp_dir(env), std::filesystem::path(c.temp)) << c.name;
  }
}

}  // namespace
}  // namespace pk::platform
