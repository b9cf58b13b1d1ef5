// The count badge of the application's launcher entry, as docks and task bars show it: the
// session-bus signal com.canonical.Unity.LauncherEntry.Update for the application's desktop entry
// with {"count": n, "count-visible": true}, or "count-visible" false to clear it. LauncherBadge is
// the narrow interface the shell drives it through (a test uses RecordingLauncherBadge in its
// place); make_launcher_badge makes the one that speaks on the bus.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace pk::desktop {

class LauncherBadge {
 public:
  virtual ~LauncherBadge() = default;
  // Shows the count, or clears the badge (nothing). Any thread; returns at once; errors dropped.
  virtual void set_count(std::optional<std::int64_t> count) = 0;
};

// "application://<desktop entry id>.desktop".
std::string launcher_app_uri(const std::string& desktop_entry_id);

// The badge of the desktop entry: each change is one signal on the session bus, which is connected
// to at the first change; without a session bus nothing is sent.
std::shared_ptr<LauncherBadge> make_launcher_badge(std::string desktop_entry_id);

}  // namespace pk::desktop
