// The shell's log, desktop.log in the folder log of the data directory, and the sink the relay
// threads share. One line per call: Unix seconds, one blank, the text, a line feed, handed to the
// system in one write so concurrent writers never interleave. No levels, buffering or rotation;
// a line that cannot be written to the file goes to standard error instead.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace pk {

// The path of desktop.log inside a data directory.
std::filesystem::path log_file_path(const std::filesystem::path& data_dir);

// The exact bytes of one log line at the given second.
std::string format_log_line(std::int64_t unix_seconds, std::string_view text);

// Appends one line to desktop.log of the data directory (the log folder must exist).
void append_log_line(const std::filesystem::path& data_dir, std::string_view text);

// append_log_line bound to the full path of one log file; callable from any thread.
class LogSink {
 public:
  explicit LogSink(std::filesystem::path file) : file_(std::move(file)) {}
  void operator()(std::string_view text) const;
  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
};

using SharedLogSink = std::shared_ptr<const LogSink>;

SharedLogSink make_log_sink(const std::filesystem::path& log_file);

}  // namespace pk
