// An exclusive lock on a file, held for as long as its descriptor stays open. The kernel drops it
// when the process ends in any way, so a crash never leaves a stale lock behind.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "platform/unique_fd.h"

namespace pk::platform {

struct FileLockError {
  bool held_elsewhere = false;  // another open file (another process) holds the lock
  std::string reason;           // the system's text
  std::string holder_note;      // when held elsewhere: what the holder wrote into the file
};

// Opens the file (created with mode 0600 when missing, close-on-exec, a link refused), takes an
// exclusive flock on it without waiting and replaces its content with `note` (such as the holder's
// process id), which a refused caller gets back.
std::expected<UniqueFd, FileLockError> lock_file_exclusive(const std::filesystem::path& path, std::string_view note);

}  // namespace pk::platform
