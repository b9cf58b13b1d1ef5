#include "platform/known_folders.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <map>

namespace pk::platform {
namespace {

TEST(KnownFolders, XdgRules) {
  using Env = std::map<std::string, std::string>;
  const std::string passwd_home = ::getpwuid(::getuid())->pw_dir;
  const struct {
    Env env;
    std::string data, cache;
  } cases[] = {
      {{{"HOME", "/h"}}, "/h/.local/share", "/h/.cache"},
      {{{"HOME", "/h"}, {"XDG_DATA_HOME", "/x/data"}, {"XDG_CACHE_HOME", "/x/cache"}}, "/x/data", "/x/cache"},
      // Relative and empty values are not XDG folders and are ignored.
      {{{"HOME", "/h"}, {"XDG_DATA_HOME", "rel"}, {"XDG_CACHE_HOME", ""}}, "/h/.local/share", "/h/.cache"},
      // Without HOME the password database names the home folder.
      {{{"HOME", ""}}, passwd_home + "/.local/share", passwd_home + "/.cache"},
      {{}, passwd_home + "/.local/share", passwd_home + "/.cache"},
  };
  for (const auto& c : cases) {
    const EnvLookup env = [&](const std::string& n) -> std::optional<std::string> {
      auto it = c.env.find(n);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(user_data_dir(env), std::filesystem::path(c.data));
    EXPECT_EQ(user_cache_dir(env), std::filesystem::path(c.cache));
  }
}

}  // namespace
}  // namespace pk::platform
