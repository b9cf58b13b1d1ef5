#include "core/utf8.h"

#include <gtest/gtest.h>

namespace pk {
namespace {

TEST(Utf8, TrimWhiteSpace) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"  a b  ", "a b"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},           // no-break space, ideographic space
      {"\xE2\x80\x83x\xE2\x80\xA8", "x"},       // em space, line separator
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},       // zero-width space is not white space
      {"x\xC2\x85", "x"},                        // NEXT LINE
      {"\xD0\xB6 ", "\xD0\xB6"},                 // a two-byte letter before the blank stays
      {" \xFF ", "\xFF"},                        // ill-formed bytes are kept
      {"\x80 ", "\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.in), c.want) << '"' << c.in << '"';
}

TEST(Utf8, DecodeAndClassify) {
  char32_t cp = 0;
  EXPECT_EQ(decode_utf8_at("a\xD0\xB6", 1, &cp), 2u);
  EXPECT_EQ(cp, U'\u0436');
  EXPECT_EQ(decode_utf8_at("\xF0\x9F\x98\x80", 0, &cp), 4u);
  EXPECT_EQ(cp, U'\U0001F600');
  EXPECT_EQ(decode_utf8_at("\xC0\xAF", 0, &cp), 0u);
  EXPECT_TRUE(is_control_character(0x1F));
  EXPECT_TRUE(is_control_character(0x7F));
  EXPECT_TRUE(is_control_character(0x9F));
  EXPECT_FALSE(is_control_character(0xA0));
  EXPECT_FALSE(is_control_character(' '));
}

}  // namespace
}  // namespace pk
