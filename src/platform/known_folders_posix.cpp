/*
 * Turns environment variables into folder paths, trying the variable first and a fallback second.
 * The data, configuration and cache lookups share one helper that asks for the home folder when
 * their variable does not count; home in turn falls back to the password database, and an error
 * from there reaches the caller unchanged. The runtime and temporary folders do not depend on
 * home.
 */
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

// The home folder recorded for the effective user in the password database: the user whose
// rights the program runs with, and so the owner of what it writes there.
std::expected<std::filesystem::path, std::string> password_db_home() {
  // sysconf gives -1 when the system names no limit, so the buffer then starts at 16384 bytes; the
  // figure is a starting size, not a bound.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  for (;;) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    const int rc = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found);
    // ERANGE means the entry did not fit: the buffer doubles, 16384 to 32768 and so on, until it
    // has reached 1 MiB, where ERANGE is returned as an error like the others.
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0) return std::unexpected(std::string("no home folder: ") + error_text(rc));
    if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/')
      return std::unexpected(std::string("no home folder: HOME is not an absolute path and the user has none"));
    // pw_dir points into buffer, so the path takes its copy before the buffer goes.
    return std::filesystem::path(found->pw_dir);
  }
}

// $<variable> when it holds an absolute path.
std::optional<std::filesystem::path> absolute_variable(const EnvLookup& env, const char* variable) {
  if (auto v = env(variable); v && !v->empty() && std::filesystem::path(*v).is_absolute())
    return std::filesystem::path(*v);
  return std::nullopt;
}

// $<variable> when it holds an absolute path, else <home>/<fallback>.
std::expected<std::filesystem::path, std::string> base_dir(const EnvLookup& env, const char* variable,
                                                           const char* fallback) {
  if (auto v = absolute_variable(env, variable)) return *v;
  auto home = home_dir(env);
  if (!home) return home;
  // The fallback must be relative: operator/ would drop the home folder in front of an absolute
  // one.
  return *home / fallback;
}

}  // namespace

EnvLookup process_env() {
  return [](const std::string& name) { return get_env(name); };
}

std::expected<std::filesystem::path, std::string> home_dir(const EnvLookup& env) {
  if (auto v = absolute_variable(env, "HOME")) return *v;
  return password_db_home();
}

std::expected<std::filesystem::path, std::string> user_data_dir(const EnvLookup& env) {
  return base_dir(env, "XDG_DATA_HOME", ".local/share");
}

std::expected<std::filesystem::path, std::string> user_config_dir(const EnvLookup& env) {
  return base_dir(env, "XDG_CONFIG_HOME", ".config");
}

std::expected<std::filesystem::path, std::string> user_cache_dir(const EnvLookup& env) {
  return base_dir(env, "XDG_CACHE_HOME", ".cache");
}

std::optional<std::filesystem::path> runtime_dir(const EnvLookup& env) {
  return absolute_variable(env, "XDG_RUNTIME_DIR");
}

std::filesystem::path temp_dir(const EnvLookup& env) {
  return absolute_variable(env, "TMPDIR").value_or("/tmp");
}

}  // namespace pk::platform
