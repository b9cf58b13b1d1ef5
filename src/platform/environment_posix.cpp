/*
 * Gives copies of environment variables and the path behind /proc/self/exe, with an empty result
 * where there is nothing to read.
 */
#include "platform/environment.h"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

extern char** environ;

namespace pk::platform {

std::optional<std::string> get_env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::map<std::string, std::string> environment_snapshot() {
  std::map<std::string, std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    // Splitting at the first '=' keeps later ones in the value: "A=b=c" gives "A" and "b=c". For a
    // repeated name, emplace keeps the first.
    out.emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return out;
}

std::optional<std::filesystem::path> executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}

}  // namespace pk::platform
