/*
 * Turns version texts into lists of one to three numbers and compares two such lists from the
 * left.
 */
#include "core/version.h"

#include <charconv>

namespace pk {

namespace {

std::uint64_t parse_version_part(std::string_view piece) {
  if (piece.empty()) return 0;
  for (char c : piece)
    if (c < '0' || c > '9') return 0;
  std::uint64_t value = 0;
  // from_chars reports values beyond 64 bits in ec, so 99999999999999999999 counts as 0.
  auto [ptr, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  if (ec != std::errc{} || ptr != piece.data() + piece.size()) return 0;
  return value;
}

bool is_separator(char c) { return c == '.' || c == '-' || c == '+'; }

}  // namespace

std::vector<std::uint64_t> parse_version(std::string_view text) {
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  std::vector<std::uint64_t> out;
  std::size_t start = 0;
  while (out.size() < 3) {
    std::size_t end = start;
    while (end < text.size() && !is_separator(text[end])) ++end;
    out.push_back(parse_version_part(text.substr(start, end - start)));
    if (end >= text.size()) break;
    // A trailing separator leaves start at the end of the text, so "1." reads one more, empty
    // piece: [1, 0].
    start = end + 1;
  }
  return out;
}

bool is_newer_version(std::string_view a, std::string_view b) {
  const auto va = parse_version(a);
  const auto vb = parse_version(b);
  const std::size_t n = va.size() < vb.size() ? va.size() : vb.size();
  for (std::size_t i = 0; i < n; ++i)
    if (va[i] != vb[i]) return vb[i] > va[i];
  // "1.0" against "1.0.0": [1, 0] is a prefix of [1, 0, 0], so b is newer.
  return vb.size() > va.size();
}

}  // namespace pk
