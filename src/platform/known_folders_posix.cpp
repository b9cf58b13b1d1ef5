#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/environment.h"
#include "platform/known_folders.h"
#include "platform/error_text.h"

namespace pk::platform {

namespace {

// The home folder recorded for the real user in the password database.
std::expected<std::filesystem::path, std::string> password_db_home() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  for (;;) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    const int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0) return std::unexpected(std::string("no home folder: ") + error_text(rc));
    if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0')
      return std::unexpected(std::string("no home folder: HOME is not set and the user has none"));
    return std::filesystem::path(found->pw_dir);
  }
}

// $<variable> when it holds an absolute path, else <home>/<fallback>.
std::expected<std::filesystem::path, std::string> base_dir(const EnvLookup& env, const char* variable,
                                                           const char* fallback) {
  if (auto v = env(variable); v && !v->empty() && std::filesystem::path(*v).is_absolute())
    return std::filesystem::path(*v);
  auto home = home_dir(env);
  if (!home) return home;
  return *home / fallback;
}

}  // namespace

EnvLookup process_env() {
  return [](const std::string& name) { return get_env(name); };
}

std::expected<std::filesystem::path, std::string> home_dir(const EnvLookup& env) {
  if (auto v = env("HOME"); v && !v->empty()) return std::filesystem::path(*v);
  return password_db_home();
}

std::expected<std::filesystem::path, std::string> user_data_dir(const EnvLookup& env) {
  return base_dir(env, "XDG_DATA_HOME", ".local/share");
}

std::expected<std::filesystem::path, std::string> user_cache_dir(const EnvLookup& env) {
  return base_dir(env, "XDG_CACHE_HOME", ".cache");
}

}  // namespace pk::platform
