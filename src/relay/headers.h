// HTTP header fields as the relay's server and client pass them around, and the checks on them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pk::relay {

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};

// Header fields in the order they stood in a message.
using HeaderList = std::vector<Header>;

// ASCII case-insensitive comparison of two names.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

// The name in ASCII lower case.
std::string ascii_lowercase(std::string_view text);

// Blanks and tabs removed from both ends (the optional white space around a field value).
std::string_view trim_ows(std::string_view text);

// A field name is a non-empty HTTP token: letters, digits and !#$%&'*+-.^_`|~.
bool is_valid_header_name(std::string_view name);

// A field value holds no control character (bytes below 0x20 other than the tab, and 0x7f), so
// neither CR, LF nor NUL can end the line or smuggle a field in.
bool is_valid_header_value(std::string_view value);

// find_request_header: a copy of the value of the first field whose name equals name ignoring
// ASCII case, or nothing.
std::optional<std::string> find_request_header(const HeaderList& headers, std::string_view name);

}  // namespace pk::relay
