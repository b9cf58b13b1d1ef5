// The shell's log, desktop.log in the folder log of the data directory. One line per call: Unix
// seconds, one blank, the text, a line feed, handed to the system in one write so concurrent
// writers never interleave. No levels, buffering or rotation; a line that cannot be written to the
// file goes to standard error instead.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/data_layout.h"

namespace pk {

// How much of a text one line keeps, in bytes (escapes counted as written).
inline constexpr std::size_t kMaxLogTextBytes = 4096;

// The exact bytes of one log line at the given second. One text is one line, whatever it holds:
// line feeds and carriage returns are written as \n and \r, other control characters (but the
// tab, kept as it is) and bytes that are not UTF-8 as \xHH, C1 controls and the Unicode line and paragraph
// separators as \uHHHH; a text longer than kMaxLogTextBytes is cut there (at a whole character)
// and ends with "…".
std::string format_log_line(std::int64_t unix_seconds, std::string_view text);

// The log of this run: made once by the setup step when the data directory is settled and handed
// to every part that writes lines (Core and the back-end record carry it for the rest). Any thread.
class Log {
 public:
  explicit Log(std::filesystem::path file) : file_(std::move(file)) {}
  // Appends one line with the current second (the log folder must exist).
  void write(std::string_view text) const;
  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
};

using SharedLog = std::shared_ptr<const Log>;

// The log of a data directory: desktop.log in its log folder.
SharedLog make_log(const DataLayout& layout);

}  // namespace pk
