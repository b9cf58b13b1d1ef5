#include "core/log.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "core/data_layout.h"
#include "core/time_util.h"
#include "core/utf8.h"
#include "platform/files.h"

namespace pk {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_escape(std::string& out, unsigned char byte) {
  switch (byte) {
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    default:
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
  }
}

// The text as it goes into one line: what could end the line or steer a terminal (control
// characters but the tab, the Unicode line and paragraph separators, bytes that are not UTF-8) is
// written as an escape, and past kMaxLogTextBytes the rest is left off behind "…".
std::string log_text(std::string_view text) {
  std::string out;
  out.reserve(std::min(text.size(), kMaxLogTextBytes) + 8);
  std::size_t i = 0;
  while (i < text.size()) {
    if (out.size() >= kMaxLogTextBytes) {
      out += "…";
      break;
    }
    char32_t cp = 0;
    const std::size_t n = decode_utf8_at(text, i, &cp);
    if (n == 0) {
      append_escape(out, static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    const bool escaped = (is_control_character(cp) && cp != '\t') || cp == 0x2028 || cp == 0x2029;
    if (!escaped) {
      out.append(text.substr(i, n));
    } else if (n == 1) {
      append_escape(out, static_cast<unsigned char>(cp));
    } else {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xf];
    }
    i += n;
  }
  return out;
}

}  // namespace

std::string format_log_line(std::int64_t unix_seconds, std::string_view text) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, unix_seconds < 0 ? 0 : unix_seconds);
  (void)ec;
  std::string line(buf, end);
  line += ' ';
  line += log_text(text);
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

SharedLog make_log(const DataLayout& layout) { return std::make_shared<const Log>(layout.shell_log()); }

}  // namespace pk
