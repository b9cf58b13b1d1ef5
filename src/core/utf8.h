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

// Decodes the sequence that starts at byte i: its length in bytes with the code point in *cp, or 0
// when the bytes there are not well-formed UTF-8.
std::size_t decode_utf8_at(std::string_view bytes, std::size_t i, char32_t* cp);

// Unicode White_Space: tab to carriage return, blank, U+0085, no-break spaces, the U+2000 spaces,
// line and paragraph separators, U+205F and U+3000.
bool is_unicode_white_space(char32_t cp);

// Control characters: U+0000 to U+001F and U+007F to U+009F.
bool is_control_character(char32_t cp);

// The text without Unicode white space at either end (ill-formed bytes are never white space).
std::string_view trim_white_space(std::string_view text);

}  // namespace pk
