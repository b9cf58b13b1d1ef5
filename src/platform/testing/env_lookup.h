// An environment for the code that reads variables through an EnvLookup: the variables of the map,
// no others. Test code only.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "platform/known_folders.h"

namespace pk::testing {

inline platform::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    const auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace pk::testing
