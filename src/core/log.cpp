#include "core/log.h"

#include <charconv>
#include <cstdio>

#include "core/data_layout.h"
#include "core/time_util.h"
#include "platform/files.h"

namespace pk {

std::filesystem::path log_file_path(const std::filesystem::path& data_dir) {
  return data_dir / kLogFolder / kShellLogFile;
}

std::string format_log_line(std::int64_t unix_seconds, std::string_view text) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, unix_seconds < 0 ? 0 : unix_seconds);
  (void)ec;
  std::string line(buf, end);
  line.reserve(line.size() + text.size() + 2);
  line += ' ';
  line += text;
  line += '\n';
  return line;
}

namespace {

// A line the log file does not take goes to standard error, so that it is not lost without a trace.
void write_line(const std::filesystem::path& file, std::string_view text) {
  const std::string line = format_log_line(unix_now(), text);
  if (platform::append_to_file(file, line)) return;
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

void LogSink::operator()(std::string_view text) const { write_line(file_, text); }

void append_log_line(const std::filesystem::path& data_dir, std::string_view text) {
  write_line(log_file_path(data_dir), text);
}

SharedLogSink make_log_sink(const std::filesystem::path& log_file) {
  return std::make_shared<const LogSink>(log_file);
}

}  // namespace pk
