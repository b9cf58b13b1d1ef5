// The process's environment and where its executable lies.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace pk::platform {

// The value of an environment variable, or nothing when it is not set (an empty value is a value).
std::optional<std::string> get_env(const std::string& name);

// The whole environment as name → value, in the order of the names.
std::map<std::string, std::string> environment_snapshot();

// The absolute path of the running executable (/proc/self/exe), or nothing when it cannot be read.
std::optional<std::filesystem::path> executable_path();

}  // namespace pk::platform
