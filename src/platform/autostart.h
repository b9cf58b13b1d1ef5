// Start at login, the freedesktop way: an entry in $XDG_CONFIG_HOME/autostart that starts the
// executable with the launch arguments when the user signs in.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/scheme_handler.h"

namespace pk::platform {

struct AutostartEntry {
  std::string desktop_id;            // file name of the entry, ending in ".desktop"
  std::string display_name;          // Name= of the entry
  std::vector<std::string> args;     // the launch arguments after the executable ("--hidden")
  std::string icon_name;             // Icon= of the entry (an installed icon's name); empty: none
};

// The entry's text for the executable; the error when its path cannot be written in an Exec line.
std::expected<std::string, std::string> autostart_entry_text(const AutostartEntry& entry,
                                                             const std::filesystem::path& executable);

// Writes the entry (whole, then renamed) so the executable starts at login. The error names the
// file and the system's reason.
std::expected<void, std::string> enable_autostart(const XdgUserFolders& folders, const AutostartEntry& entry,
                                                  const std::filesystem::path& executable);

// Removes the entry; a missing entry is no error.
std::expected<void, std::string> disable_autostart(const XdgUserFolders& folders, const AutostartEntry& entry);

// Whether the entry exists and is not switched off (Hidden=true or X-GNOME-Autostart-enabled=false).
std::expected<bool, std::string> autostart_enabled(const XdgUserFolders& folders, const AutostartEntry& entry);

}  // namespace pk::platform
