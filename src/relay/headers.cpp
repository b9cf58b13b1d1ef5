/*
 * Compares, trims and checks header fields byte by byte under fixed ASCII rules, so the process
 * locale changes no result.
 */
#include "relay/headers.h"

namespace pk::relay {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_tchar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // Also keeps b[i] below within bounds.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

// The result points into the caller's storage and must not outlive it. Inner blanks stay: " a b\t"
// gives "a b", and blanks alone give an empty view.
std::string_view trim_ows(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool is_valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!is_tchar(c)) return false;
  return true;
}

bool is_valid_header_value(std::string_view value) {
  // As unsigned char, bytes from 0x80 up pass; a signed char would make them negative and fail the
  // 0x20 test.
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

// A field present with an empty value gives an empty string, not nullopt.
std::optional<std::string> find_request_header(const HeaderList& headers, std::string_view name) {
  for (const Header& h : headers)
    if (equals_ignoring_ascii_case(h.name, name)) return h.value;
  return std::nullopt;
}

}  // namespace pk::relay
