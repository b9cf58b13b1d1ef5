// Version texts read as lists of numbers and compared.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace pk {

// Drops every leading lower-case 'v', splits at '.', '-' and '+', keeps at most the first three
// pieces; a piece of ASCII digits that fits in 64 bits gives its value, any other piece 0.
// The empty text gives [0].
std::vector<std::uint64_t> parse_version(std::string_view text);

// True when version text b is newer than version text a (lexicographic on the parsed lists; on an
// equal prefix the longer list is newer).
bool is_newer_version(std::string_view a, std::string_view b);

}  // namespace pk
