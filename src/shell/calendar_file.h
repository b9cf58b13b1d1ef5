// Calendar events that a page hands to the user's calendar program: which names and contents the
// shell accepts, and where the files go.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/known_folders.h"

namespace pk::shell {

// The file name for an event name: one final ".ics" (lower case) dropped, the rest 1 to 64 of the
// characters A-Z, a-z, 0-9, '-' and '_', then ".ics" appended; nothing for any other name.
std::optional<std::string> ics_file_name(std::string_view name);

// A calendar text the shell passes on: 17 to 65536 bytes, beginning with "BEGIN:VCALENDAR\r\n" and,
// white space at its end aside, ending with "END:VCALENDAR".
bool is_ics_content(std::string_view content);

// The folder name of the calendar files inside the user's private places.
inline constexpr std::string_view kIcsFolderName = "pelikord-ics";

// Writes the content, as given, to the named file in this user's private calendar folder
// (platform::user_private_folder), replacing an earlier file of that name; the file's path, or the
// system's error text.
std::expected<std::filesystem::path, std::string> write_calendar_file(const std::string& file_name,
                                                                      std::string_view content,
                                                                      const platform::EnvLookup& env);

}  // namespace pk::shell
