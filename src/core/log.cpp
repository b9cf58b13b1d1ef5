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

// A line the log file does not take goes to standard error, so that it is not lost without a trace.
void Log::write(std::string_view text) const {
  const std::string line = format_log_line(unix_now(), text);
  if (platform::append_to_file(file_, line)) return;
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

SharedLog make_log(const std::filesystem::path& data_dir) { return std::make_shared<const Log>(log_file_path(data_dir)); }

}  // namespace pk
