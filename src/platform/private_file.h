// Whole-file replacement for small files that hold a secret of the current run.
#pragma once

#include <filesystem>
#include <string_view>

namespace pk::platform {

// Writes the bytes to the sibling "<name>.tmp" (created readable and writable by the owner
// only, mode 0600), flushes it to disk and renames it over the target, so a reader sees the old
// file or the whole new one, never a part. False on any failure; the sibling is then removed.
bool replace_private_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace pk::platform
