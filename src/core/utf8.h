// The program's one UTF-8 validator. File names and child output are bytes; where a text must be
// UTF-8 it is checked here.
#pragma once

#include <string>
#include <string_view>

namespace pk {

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The bytes with every ill-formed sequence replaced by U+FFFD, one replacement per maximal subpart.
std::string utf8_lossy(std::string_view bytes);

}  // namespace pk
