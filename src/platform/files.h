// Small file operations whose exact system behaviour matters to the callers.
#pragma once

#include <filesystem>
#include <string_view>

namespace pk::platform {

// Opens the file for appending (creating it, mode 0600, when missing; the folder is not created),
// hands the bytes to the system in one write and closes it. False when it could not be opened or
// the write failed or came up short.
bool append_to_file(const std::filesystem::path& path, std::string_view bytes);

// Creates or truncates the file and writes the bytes; false on any failure.
bool overwrite_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace pk::platform
