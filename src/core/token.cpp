/*
 * Spells 24 random bytes as two hex digits each, high half first, and compares texts without
 * stopping early.
 */
#include "core/token.h"

#include <string_view>

#include "platform/random.h"

namespace pk {

std::string random_hex_token() {
  unsigned char bytes[24];
  platform::system_random_bytes(bytes, sizeof bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(48);
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0f];
  }
  return out;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // OR keeps any difference found, so a later match cannot clear it.
  for (std::size_t i = 0; i < a.size(); ++i)
    diff |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
  return diff == 0;
}

}  // namespace pk
