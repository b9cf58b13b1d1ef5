// The current user's folders after the XDG base-directory rules: where per-user application data
// and caches live. Every lookup takes the environment as an argument so the rules run on any
// variables (the process's own through process_env).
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

// The user's home folder: $HOME when it is set and not empty, else the home folder of the user's
// entry in the password database; the error text when neither gives one.
std::expected<std::filesystem::path, std::string> home_dir(const EnvLookup& env);

// Per-user data ("roaming" data): $XDG_DATA_HOME when it is an absolute path, else
// <home>/.local/share. A relative or empty value is ignored, as the XDG rules require.
std::expected<std::filesystem::path, std::string> user_data_dir(const EnvLookup& env);

// Per-user caches ("local" data): $XDG_CACHE_HOME when it is an absolute path, else <home>/.cache.
std::expected<std::filesystem::path, std::string> user_cache_dir(const EnvLookup& env);

}  // namespace pk::platform
