// Small file operations whose exact system behaviour matters to the callers. Every descriptor they
// open is close-on-exec; error texts are the system's own message for the failed call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/unique_fd.h"

namespace pk::platform {

// Opens the file for appending (creating it, mode 0600, when missing; the folder is not created),
// hands the bytes to the system in one write and closes it. The error when it could not be opened
// or the write failed or came up short.
[[nodiscard]] std::expected<void, std::string> append_to_file(const std::filesystem::path& path,
                                                            std::string_view bytes);

// Opens the file for appending, creating it with mode 0600 when missing (the folder is not
// created): for a child's log, which keeps writing to it.
std::expected<UniqueFd, std::string> open_for_append(const std::filesystem::path& path);

// A second descriptor for the same open file (close-on-exec).
std::expected<UniqueFd, std::string> duplicate_descriptor(const UniqueFd& fd);

// Removes a file or a link; a folder is never removed (that fails).
[[nodiscard]] std::expected<void, std::string> remove_file(const std::filesystem::path& path);

// Removes what stands at the path, a folder with everything in it, never following a link (a link
// is removed itself, and one found inside the folder too). Nothing there counts as removed.
[[nodiscard]] std::expected<void, std::string> remove_tree(const std::filesystem::path& path);

// Writes all bytes to the descriptor, resuming after interruptions and short writes; false with
// errno set on failure.
[[nodiscard]] bool write_all(int fd, std::string_view bytes);

// Creates or truncates the file (mode 0600 when new) and writes the bytes in one write.
[[nodiscard]] std::expected<void, std::string> overwrite_file(const std::filesystem::path& path,
                                                            std::string_view bytes);

// The whole content of a file, or the system's error text.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path);
// The same, with nothing (no error) when the file does not exist.
std::expected<std::optional<std::string>, std::string> read_file_if_present(const std::filesystem::path& path);

// The mode of the files the program keeps for itself: readable and writable by this user only.
inline constexpr unsigned kPrivateFileMode = 0600;

// Reads a data file that other programs or users may have put in place: opened without waiting
// (a named pipe never blocks the caller), it must be a regular file (links followed), and it is
// read up to max_bytes. The error is the system's text for a failed open or read, "not a regular
// file", or "larger than the limit" when the file holds more than max_bytes.
std::expected<std::string, std::string> read_data_file(const std::filesystem::path& path, std::size_t max_bytes);

// The sibling an atomic save writes first: the target's name with ".tmp" appended
// (app-prefs.json → app-prefs.json.tmp).
std::filesystem::path temporary_sibling(const std::filesystem::path& target);

// Whether a saved file is flushed to the disk before it replaces the old one: a file that must not
// be lost is; one that is written again within the minute (a status file other processes read) is
// not, so it costs no disk flush.
enum class FileFlush { kToDisk, kNone };

// Saves a file whole: writes the bytes to temporary_sibling(target), made new with `mode` (whatever
// stood there first, a file, a link, a folder with its content or a named pipe, is removed without
// following it), flushes them to the disk unless asked not to and renames it over `target`.
// Readers see the old file or the new one, never a part. On any failure `target` is untouched, the
// sibling is removed, and the error is the system's text.
[[nodiscard]] std::expected<void, std::string> save_file_atomically(const std::filesystem::path& target,
                                                                  std::string_view bytes,
                                                                  unsigned mode = kPrivateFileMode,
                                                                  FileFlush flush = FileFlush::kToDisk);

// Copies a regular file (links followed) to `to`, replacing an existing file there and giving the
// copy the source's permission bits. Anything but a regular file at `from` is refused, so a named
// pipe never blocks the copy.
[[nodiscard]] std::expected<void, std::string> copy_regular_file(const std::filesystem::path& from, const std::filesystem::path& to);

// The times of a file (links followed), in nanoseconds since 1970-01-01 00:00 UTC, negative before
// it. The creation time is missing where the file system keeps none (tmpfs on older systems, NFS,
// some overlays).
struct FileTimes {
  std::optional<std::int64_t> created_ns;
  std::int64_t modified_ns = 0;
};

// The file's times, or the system's error text when it cannot be examined.
std::expected<FileTimes, std::string> file_times(const std::filesystem::path& path);

// Whether programs may be started from files in the folder: false when its file system is mounted
// without that right (noexec), or cannot be asked.
bool folder_allows_programs(const std::filesystem::path& folder);

// Creates a new program file, mode 0700, open for writing. Refused when anything (a file or a
// link) already stands at the path.
std::expected<UniqueFd, std::string> create_program_file(const std::filesystem::path& path);

// Flushes what was written through the descriptor to the disk and closes it; the error of either.
[[nodiscard]] std::expected<void, std::string> sync_and_close(UniqueFd fd);

// Reads the regular file at the path (a link is not followed) from its start to its end, handing
// each piece of at most piece_bytes to on_piece. The system's error text, or "not a regular file".
[[nodiscard]] std::expected<void, std::string> read_file_in_pieces(
    const std::filesystem::path& path, std::size_t piece_bytes, const std::function<void(std::string_view)>& on_piece);

}  // namespace pk::platform
