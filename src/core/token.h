// Secret tokens made at every start (the shell token and the relay token).
#pragma once

#include <string>
#include <string_view>

namespace pk {

// 24 bytes from the system's random generator as 48 lowercase hexadecimal characters.
// A token is a secret: it is never written to a log line.
std::string random_hex_token();

// Compares two texts in time that depends only on their lengths, not on where they differ.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace pk
