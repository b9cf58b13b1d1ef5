// The current user's folders after the XDG base-directory rules, and the shared places a user's
// private folders go in. One rule for every lookup: a variable ($HOME, $XDG_*, $TMPDIR) counts only
// when it holds an absolute path (a relative or empty value is ignored, as the XDG rules require);
// without $HOME the home folder is the one the password database records for the effective user.
// Every lookup takes the environment as an argument so the rules run on any variables (the
// process's own through process_env).
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace pk::platform {

// Reads one environment variable: its value, or nothing when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The lookup over the process's own environment.
EnvLookup process_env();

// The user's home folder: $HOME when absolute, else the home folder of the effective user's entry
// in the password database when that is absolute; the error text when neither gives one.
std::expected<std::filesystem::path, std::string> home_dir(const EnvLookup& env);

// Per-user data ("roaming" data): $XDG_DATA_HOME when absolute, else <home>/.local/share.
std::expected<std::filesystem::path, std::string> user_data_dir(const EnvLookup& env);

// Per-user configuration: $XDG_CONFIG_HOME when absolute, else <home>/.config.
std::expected<std::filesystem::path, std::string> user_config_dir(const EnvLookup& env);

// Per-user caches ("local" data): $XDG_CACHE_HOME when absolute, else <home>/.cache.
std::expected<std::filesystem::path, std::string> user_cache_dir(const EnvLookup& env);

// The user's runtime folder (emptied by the system at log-out): $XDG_RUNTIME_DIR when absolute.
std::optional<std::filesystem::path> runtime_dir(const EnvLookup& env);

// The temporary folder: $TMPDIR when absolute, else /tmp.
std::filesystem::path temp_dir(const EnvLookup& env);

}  // namespace pk::platform
