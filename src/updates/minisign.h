// minisign signatures checked with libsodium (Ed25519, BLAKE2b-512).
//
// A public key is the Base64 text of "Ed", an 8-byte key id and the 32-byte Ed25519 key. A
// signature file has four lines: "untrusted comment: …", the Base64 text of the algorithm ("ED":
// the signature covers the BLAKE2b-512 hash of the file; "Ed", the legacy form: the file itself),
// the key id and the 64-byte signature, then "trusted comment: …", and the Base64 text of the
// global signature over the signature bytes followed by the trusted comment. A file verifies only
// when the key ids agree and both signatures hold under the key.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace pk::updates {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = true;  // "ED"; false for the legacy "Ed"
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// The key from a public-key file's text (the comment line is optional) or its key line alone.
std::expected<PublicKey, std::string> parse_public_key(std::string_view text);

// The key from the updater's setting: the Base64 text of a whole public-key file.
std::expected<PublicKey, std::string> decode_configured_key(std::string_view base64_file);

// A signature file's text; a final line break and CR before each line break are allowed.
std::expected<Signature, std::string> parse_signature(std::string_view text);

// Whether the signature file's text is a good signature of the bytes under the key: the trusted
// comment it vouches for, or the error that says what failed (for tests; the program verifies
// the installer's file with verify_file).
std::expected<std::string, std::string> verify(std::string_view bytes, std::string_view signature,
                                              const PublicKey& key);

// The same for the file at the path (a link is not followed). A prehashed signature's hash is
// taken as the file is read in pieces; the legacy form signs the file itself, which Ed25519 needs
// whole, so such a file is read into memory once, at its size.
std::expected<std::string, std::string> verify_file(const std::filesystem::path& path, std::string_view signature,
                                                   const PublicKey& key);

// Whether a verified trusted comment names this release: among its tab-separated fields (minisign
// writes "timestamp:…<tab>file:…"; a publisher signs with -t and adds "version:…") are exactly
// "version:<version>" and "file:<file name>". Without it a signed installer of any earlier release
// could be offered again as a newer one.
std::expected<void, std::string> check_trusted_comment(std::string_view comment, std::string_view version,
                                                       std::string_view file_name);

}  // namespace pk::updates
