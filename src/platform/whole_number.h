// Reading a number the system writes in its text files (/proc, cgroup files, names it makes).
#pragma once

#include <charconv>
#include <string_view>
#include <system_error>

namespace pk::platform {

// Reads the whole text as a number of type T in the base; false for an empty text, anything that
// is not a number of T, or characters after it.
template <typename T>
bool parse_whole_number(std::string_view text, T& out, int base = 10) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace pk::platform
