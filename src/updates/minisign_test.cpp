// minisign checks on files signed by the minisign program with the test key pairs.
#include "updates/minisign.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <sstream>

#include "config/context.h"
#include "config/testing/test_update_server.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/test_paths.h"
#include "update_server.h"

namespace pk::updates {
namespace {

// A key that does not read fails the test here without ending it; value_or then avoids reading a
// value that is not there.
PublicKey test_key() {
  auto key = parse_public_key(pk::testing::read_text(pk::testing::fixtures_dir() / "update-key" / "minisign.pub"));
  EXPECT_TRUE(key) << key.error();
  return key.value_or(PublicKey{});
}

// Line n (from 0) of a signature file replaced.
std::string with_line(const std::string& sig, std::size_t n, const std::string& line) {
  std::istringstream in(sig);
  std::string out, l;
  // Each line is written back with a line break, even if the last one had none, and an n past the
  // end changes nothing.
  for (std::size_t i = 0; std::getline(in, l); ++i) out += (i == n ? line : l) + "\n";
  return out;
}

std::string signature_line(const std::string& sig, std::size_t n) {
  std::istringstream in(sig);
  std::string l;
  for (std::size_t i = 0; i <= n; ++i) std::getline(in, l);
  return l;
}

std::string base64_decode(const std::string& text) {
  std::string out(text.size(), '\0');
  std::size_t len = 0;
  // With no end pointer the decoder itself fails on text it cannot read to the end, so unlike the
  // code under test this needs no comparison afterwards.
  EXPECT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                              nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  out.resize(len);
  return out;
}

std::string base64_encode(const std::string& bytes) {
  // The encoded length counts a terminating NUL: 74 bytes give 101, which is 100 characters and
  // the NUL that the resize below cuts off.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

// The configured key passes through two layers of Base64 and the fixture file through one, so
// equal results show that both ways lead to the same key.
TEST(Minisign, TheTestProgramsConfiguredKeyIsTheTestKey) {
  config::testing::use_test_update_server();
  const auto configured = decode_configured_key(config::updater_pubkey());
  ASSERT_TRUE(configured) << configured.error();
  const PublicKey file_key = test_key();
  EXPECT_EQ(configured->key_id, file_key.key_id);
  EXPECT_EQ(configured->key, file_key.key);
  // The key id as the key file's comment prints it (a little-endian number): 893D36EFB00C4A63.
  const std::array<std::uint8_t, 8> id = {0x63, 0x4A, 0x0C, 0xB0, 0xEF, 0x36, 0x3D, 0x89};
  EXPECT_EQ(file_key.key_id, id);

  // The empty text decodes to no lines and is refused by parse_public_key, while "not base64!" has
  // characters outside the alphabet and fails in decoding.
  for (const char* bad : {"", "not base64!", "dW50cnVzdGVkIGNvbW1lbnQ6IHgKUldRPQo="})
    EXPECT_FALSE(decode_configured_key(bad)) << bad;
}

TEST(Minisign, SignedFilesVerify) {
  const PublicKey key = test_key();
  // Larger than one hashing step, so the streamed hash crosses piece boundaries.
  std::string big(200'000, '\0');
  // The pattern repeats every 251 bytes, which does not divide the 65,536-byte step, so pieces
  // differ: the first begins with 0 and the second with 22 (65,536 * 31 % 251). Pieces swapped or
  // hashed twice would change the hash.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 % 251);
  const struct {
    const char* what;
    std::string bytes;
    bool legacy;
  } cases[] = {
      {"prehashed", "#!/bin/sh\necho installer\n", false},
      {"legacy", "#!/bin/sh\necho installer\n", true},
      {"prehashed, large", big, false},
      {"legacy, large", big, true},
      {"prehashed, empty", "", false},
  };
  for (const auto& c : cases) {
    const std::string sig = fixtures::minisign_sign(c.bytes, {.legacy = c.legacy});
    const auto parsed = parse_signature(sig);
    // Ends the test on a failure, because the next line reads through parsed.
    ASSERT_TRUE(parsed) << c.what;
    EXPECT_EQ(parsed->prehashed, !c.legacy) << c.what;
    const auto checked = verify(c.bytes, sig, key);
    EXPECT_TRUE(checked) << c.what << ": " << checked.error();
  }
  // CR LF line ends and no final line break read the same.
  const std::string bytes = "installer";
  // The comment is set here so that the checks below can compare the whole result of verify with a
  // known text.
  std::string sig = fixtures::minisign_sign(bytes, {.trusted_comment = "release 0.11.0"});
  EXPECT_EQ(parse_signature(sig)->trusted_comment, "release 0.11.0");
  std::string crlf;
  // A CR left on the third line would become part of the trusted comment, and the global signature
  // would no longer hold.
  for (char ch : sig) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  // An expected equals a plain value only when it holds one, so this checks both the success and
  // the comment.
  EXPECT_EQ(verify(bytes, crlf, key), "release 0.11.0");
  sig.pop_back();
  EXPECT_EQ(verify(bytes, sig, key), "release 0.11.0");
}

// Each case is asked for version 0.11.0 and file p-0.11.0, and the error shows which of the two
// was missed first.
TEST(Minisign, TrustedCommentNamesTheRelease) {
  const struct {
    std::string comment;
    std::string error;  // empty: it names version 0.11.0 and the file p-0.11.0
  } cases[] = {
      {"timestamp:1\tfile:p-0.11.0\tversion:0.11.0", ""},
      {"version:0.11.0\tfile:p-0.11.0", ""},
      {"timestamp:1\tfile:p-0.11.0", "the signature's trusted comment does not name version 0.11.0"},
      {"timestamp:1\tfile:p-0.11.0\tversion:0.0.1", "the signature's trusted comment does not name version 0.11.0"},
      {"file:p-0.11.0\tversion:0.11.0 ", "the signature's trusted comment does not name version 0.11.0"},
      {"file:p-0.11.0 version:0.11.0", "the signature's trusted comment does not name version 0.11.0"},
      {"timestamp:1\tfile:p-0.0.1\tversion:0.11.0", "the signature's trusted comment does not name the file p-0.11.0"},
      {"version:0.11.0\tfile:p-0.11.0x", "the signature's trusted comment does not name the file p-0.11.0"},
      {"", "the signature's trusted comment does not name version 0.11.0"},
  };
  // With a space in place of the tab the comment is a single field, "file:" followed by "p-0.11.0
  // version:0.11.0". Neither name matches then, and the error is about the version because that is
  // tested first.
  for (const auto& c : cases) {
    const auto checked = check_trusted_comment(c.comment, "0.11.0", "p-0.11.0");
    EXPECT_EQ(checked ? std::string() : checked.error(), c.error) << c.comment;
  }
}

// Each case breaks one thing and expects the error of the step that should notice it: parsing, the
// key id, the file's signature or the global signature.
TEST(Minisign, WhatDoesNotVerify) {
  const PublicKey key = test_key();
  const std::string bytes = "#!/bin/sh\necho installer 0.11.0\n";
  const std::string good = fixtures::minisign_sign(bytes);
  const std::string legacy = fixtures::minisign_sign(bytes, {.legacy = true});
  const std::string other = fixtures::minisign_sign(bytes, {.secret_key = fixtures::other_secret_key()});

  std::string flipped = bytes;
  // Turns the 'n' of "/bin" into 'o': one bit differs and the length stays the same.
  flipped[5] ^= 0x01;
  // The other key's signature presented under our key id (the algorithm and the key id are the
  // first 10 bytes): only the signature itself can tell.
  std::string other_raw = base64_decode(signature_line(other, 1));
  // Ten bytes replace ten, so the other key's 64 signature bytes stay at offset 10 and the line
  // still parses as 74 bytes.
  other_raw.replace(0, 10, base64_decode(signature_line(good, 1)).substr(0, 10));
  // The trusted comment and global signature remain the other key's, but the check ends at the
  // file's signature before they matter.
  const std::string other_as_ours = with_line(other, 1, base64_encode(other_raw));
  // Prehashed relabelled as legacy: same key id, but the signature covers the hash, not the file.
  std::string as_legacy = base64_decode(signature_line(good, 1));
  as_legacy[1] = 'd';

  // The cut last line is found by searching back from before the final line break, which leaves
  // three lines. The signature line cut to 60 characters is still good Base64, for 45 bytes, so
  // the length test refuses it. The edited trusted comment leaves the file's signature good, so
  // only the global one fails.
  const struct {
    const char* what;
    std::string bytes;
    std::string sig;
    std::string error;
  } cases[] = {
      {"a flipped byte", flipped, good, "the signature does not match the file"},
      {"a flipped byte, legacy", flipped, legacy, "the signature does not match the file"},
      {"another key pair", bytes, other, "the signature was made with another key"},
      {"another key pair under our key id", bytes, other_as_ours, "the signature does not match the file"},
      {"prehashed read as legacy", bytes, with_line(good, 1, base64_encode(as_legacy)), "the signature does not match the file"},
      {"an edited trusted comment", bytes, with_line(good, 2, signature_line(good, 2) + "x"),
       "the signature's trusted comment does not match"},
      {"a cut last line", bytes, good.substr(0, good.rfind('\n', good.size() - 2) + 1),
       "the signature does not read"},
      {"a cut signature line", bytes, with_line(good, 1, signature_line(good, 1).substr(0, 60)),
       "the signature does not read"},
      {"no untrusted comment", bytes, with_line(good, 0, "comment: x"), "the signature does not read"},
      {"no trusted comment prefix", bytes, with_line(good, 2, "comment: x"), "the signature does not read"},
      {"an extra line", bytes, good + "more\n", "the signature does not read"},
      {"empty", bytes, "", "the signature does not read"},
  };
  for (const auto& c : cases) {
    const auto checked = verify(c.bytes, c.sig, key);
    // Ends the test if a case verifies, since error() may not be read from a result that holds a
    // value.
    ASSERT_FALSE(checked) << c.what;
    EXPECT_EQ(checked.error(), c.error) << c.what;
  }
}

TEST(Minisign, PublicKeyForms) {
  const std::string file = pk::testing::read_text(pk::testing::fixtures_dir() / "update-key" / "minisign.pub");
  // Takes what lies between the first and the last line break: in "ab\nKEY\n" these are at 2 and
  // 6, which gives 3 characters from 3.
  const std::string key_line = file.substr(file.find('\n') + 1, file.rfind('\n') - file.find('\n') - 1);
  ASSERT_TRUE(parse_public_key(key_line));
  EXPECT_EQ(parse_public_key(key_line)->key, test_key().key);
  // A signature's line is 74 bytes, not a key; a cut key does not read.
  for (const std::string& bad : {std::string(""), key_line.substr(0, 40), signature_line(fixtures::minisign_sign("x"), 1),
                                file + "extra\n"})
    EXPECT_FALSE(parse_public_key(bad)) << bad;
}

}  // namespace
}  // namespace pk::updates
