// A LauncherBadge for tests: writes down each change as one line ("count 7", "clear").
// Thread-safe.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "desktop/launcher_badge.h"

namespace pk::desktop {

class RecordingLauncherBadge final : public LauncherBadge {
 public:
  void set_count(std::optional<std::int64_t> count) override {
    std::lock_guard lock(mutex_);
    calls_.push_back(count ? "count " + std::to_string(*count) : "clear");
  }
  std::vector<std::string> take_calls() {
    std::lock_guard lock(mutex_);
    return std::exchange(calls_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

}  // namespace pk::desktop
