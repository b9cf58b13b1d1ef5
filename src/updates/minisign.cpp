/*
 * Turns minisign text into fixed-size key and signature values and checks bytes or a file against
 * them, giving back the trusted comment once both Ed25519 signatures hold. verify and verify_file
 * take the same path: signature_for parses the signature and compares key ids before any content
 * is hashed or read, the content is then checked as a hash or whole, and trusted_comment_of checks
 * the global signature last. check_trusted_comment is a separate step that neither of them calls.
 * Failures travel back as error text in std::expected.
 */
#include "updates/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/crash.h"
#include "platform/files.h"

namespace pk::updates {

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// A streamed BLAKE2b hash is the same however its input is cut, so this size affects memory and
// speed but not the result.
constexpr std::size_t kHashChunk = 64 * 1024;

// signature_for calls this first, so verify and verify_file both pass it before their first hash
// or signature check.
void init_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    // sodium_init returns 1 when the library is already initialised, so only a negative result is
    // a failure.
    if (sodium_init() < 0) platform::abort_now();  // libsodium cannot run on this machine at all
  });
}

// Exactly n bytes from the Base64 text (standard alphabet, padded), or nothing.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> base64_exact(std::string_view text) {
  // The three spare bytes leave room for one more Base64 group, so slightly too long a text still
  // decodes and is refused by len != N; a longer one overruns the buffer and fails in the decoder.
  std::array<std::uint8_t, N + 3> buf{};
  std::size_t len = 0;
  const char* end = nullptr;
  // Because end is passed, the decoder can stop at a character outside the alphabet and still
  // report success; comparing end with the text's end is what refuses trailing characters.
  if (sodium_base642bin(buf.data(), buf.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size() || len != N)
    return std::nullopt;
  std::array<std::uint8_t, N> out{};
  std::copy_n(buf.begin(), N, out.begin());
  return out;
}

// The text's lines without their line breaks (and without a CR before one); a final line break
// does not open another line.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into text, so they are good only as long as the caller's characters are.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    // With no line break left, nl is npos and this takes the rest: "a\r\n\nb" gives "a", "" and
    // "b".
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// Serves all three messages checked here: a 64-byte hash, whole content, and the signature bytes
// with the trusted comment.
bool ed25519_holds(const std::array<std::uint8_t, 64>& signature, const unsigned char* message, std::size_t size,
                   const std::array<std::uint8_t, 32>& key) {
  return crypto_sign_verify_detached(signature.data(), message, size, key.data()) == 0;
}

}  // namespace

std::expected<PublicKey, std::string> parse_public_key(std::string_view text) {
  const auto lines = split_lines(text);
  std::size_t at = 0;
  if (!lines.empty() && lines[0].starts_with(kUntrustedPrefix)) at = 1;
  // Exactly one line may remain from at: a comment and a key give at 1 and size 2, a bare key
  // gives 0 and 1. Empty text has no lines and is refused before lines[at] is read.
  if (at >= lines.size() || lines.size() > at + 1) return std::unexpected("the public key does not read");
  // 42 bytes are 2 of algorithm, 8 of key id and 32 of key, which sets the offsets 2 and 10 below.
  const auto raw = base64_exact<42>(lines[at]);
  if (!raw) return std::unexpected("the public key does not read");
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd') return std::unexpected("the public key is not an Ed25519 key");
  PublicKey key;
  std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
  std::copy_n(raw->begin() + 10, 32, key.key.begin());
  return key;
}

// The setting is Base64 twice over: decoding it gives the key file's text, whose key line is
// Base64 again and is left to parse_public_key.
std::expected<PublicKey, std::string> decode_configured_key(std::string_view base64_file) {
  // Base64 text decodes to fewer bytes than it has characters, so its own size is always enough
  // room.
  std::string file(base64_file.size(), '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(file.data()), file.size(), base64_file.data(),
                        base64_file.size(), nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != base64_file.data() + base64_file.size())
    return std::unexpected("the public key does not read");
  file.resize(len);
  return parse_public_key(file);
}

std::expected<Signature, std::string> parse_signature(std::string_view text) {
  const auto lines = split_lines(text);
  // The line count is tested first, so the indexes 0 to 3 used from here on exist.
  if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix))
    return std::unexpected("the signature does not read");
  // 74 bytes are 2 of algorithm, 8 of key id and 64 of signature, or 100 characters of padded
  // Base64.
  const auto raw = base64_exact<74>(lines[1]);
  const auto global = base64_exact<64>(lines[3]);
  if (!raw || !global) return std::unexpected("the signature does not read");

  Signature sig;
  if ((*raw)[0] == 'E' && (*raw)[1] == 'D') sig.prehashed = true;
  else if ((*raw)[0] == 'E' && (*raw)[1] == 'd') sig.prehashed = false;
  else return std::unexpected("the signature's algorithm is not supported");
  std::copy_n(raw->begin() + 2, 8, sig.key_id.begin());
  std::copy_n(raw->begin() + 10, 64, sig.signature.begin());
  // The prefix is dropped because the global signature covers the bare comment, which
  // trusted_comment_of appends as it stands.
  sig.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  sig.global_signature = *global;
  return sig;
}

namespace {

// The signature read and its key id checked against the key.
std::expected<Signature, std::string> signature_for(std::string_view signature, const PublicKey& key) {
  init_sodium();
  auto sig = parse_signature(signature);
  if (!sig) return std::unexpected(sig.error());
  // The key id is only a label that gives a clearer error early; whether the key really signed is
  // decided by the signature checks.
  if (sig->key_id != key.key_id) return std::unexpected("the signature was made with another key");
  return sig;
}

// Once the file's own signature held: the global signature over the signature and the trusted
// comment, and then the trusted comment.
std::expected<std::string, std::string> trusted_comment_of(bool holds, const Signature& sig, const PublicKey& key) {
  if (!holds) return std::unexpected("the signature does not match the file");
  std::string global_message(sig.signature.begin(), sig.signature.end());
  // The comment follows the 64 signature bytes directly, with no separator: a 10-byte comment
  // makes a 74-byte message.
  global_message += sig.trusted_comment;
  if (!ed25519_holds(sig.global_signature, reinterpret_cast<const unsigned char*>(global_message.data()),
                     global_message.size(), key.key))
    return std::unexpected("the signature's trusted comment does not match");
  return sig.trusted_comment;
}

// The BLAKE2b-512 hash that a prehashed signature covers, of the pieces that `read` hands on.
template <class Read>
std::array<std::uint8_t, crypto_generichash_BYTES_MAX> prehash(const Read& read) {
  crypto_generichash_state state;
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
  // A null key of length 0 means plain hashing, and the output length given here must be the one
  // given to final.
  crypto_generichash_init(&state, nullptr, 0, hash.size());
  read([&](std::string_view piece) {
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(piece.data()), piece.size());
  });
  crypto_generichash_final(&state, hash.data(), hash.size());
  return hash;
}

bool message_holds(const Signature& sig, std::string_view message, const PublicKey& key) {
  return ed25519_holds(sig.signature, reinterpret_cast<const unsigned char*>(message.data()), message.size(), key.key);
}

}  // namespace

std::expected<std::string, std::string> verify(std::string_view bytes, std::string_view signature,
                                              const PublicKey& key) {
  const auto sig = signature_for(signature, key);
  if (!sig) return std::unexpected(sig.error());
  bool holds = false;
  if (sig->prehashed) {
    const auto hash = prehash([&](const auto& take) {
      // 200,000 bytes go out as pieces from 0, 65,536, 131,072 and 196,608, the last clipped by
      // substr to 3,392 bytes. Empty content hands on no piece and gives the hash of empty input.
      for (std::size_t at = 0; at < bytes.size(); at += kHashChunk) take(bytes.substr(at, kHashChunk));
    });
    holds = ed25519_holds(sig->signature, hash.data(), hash.size(), key.key);
  } else {
    holds = message_holds(*sig, bytes, key);
  }
  return trusted_comment_of(holds, *sig, key);
}

std::expected<std::string, std::string> verify_file(const std::filesystem::path& path, std::string_view signature,
                                                   const PublicKey& key) {
  const auto sig = signature_for(signature, key);
  if (!sig) return std::unexpected(sig.error());
  std::expected<void, std::string> read;
  bool holds = false;
  if (sig->prehashed) {
    // The read's result leaves the callback through read. After a failed read the hash may cover
    // only part of the file, so read is tested before the hash is used.
    const auto hash = prehash([&](const auto& take) { read = platform::read_file_in_pieces(path, kHashChunk, take); });
    holds = read && ed25519_holds(sig->signature, hash.data(), hash.size(), key.key);
  } else {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    std::string whole;
    // The size only spares reallocations; if it cannot be had, the read below still decides the
    // outcome.
    if (!ec) whole.reserve(size);
    read = platform::read_file_in_pieces(path, kHashChunk, [&](std::string_view piece) { whole += piece; });
    holds = read && message_holds(*sig, whole, key);
  }
  // Tested before holds, which a failed read also leaves false and which would be reported as a
  // signature that does not match.
  if (!read) return std::unexpected("the installer could not be read: " + read.error());
  return trusted_comment_of(holds, *sig, key);
}

std::expected<void, std::string> check_trusted_comment(std::string_view comment, std::string_view version,
                                                       std::string_view file_name) {
  bool version_named = false;
  bool file_named = false;
  // With <= an empty comment or one ending in a tab still gives its last, empty field. In "a\tb"
  // the fields start at 0 and 2, then at becomes 4, past the size of 3, and the loop ends.
  for (std::size_t at = 0; at <= comment.size();) {
    std::size_t end = comment.find('\t', at);
    if (end == std::string_view::npos) end = comment.size();
    const std::string_view field = comment.substr(at, end - at);
    // The whole rest of the field must be equal, so "version:0.11.0 " with a trailing space does
    // not name 0.11.0. The flags are only ever set, so the order of fields does not matter.
    if (field.starts_with("version:") && field.substr(8) == version) version_named = true;
    if (field.starts_with("file:") && field.substr(5) == file_name) file_named = true;
    at = end + 1;
  }
  // When both names are missing, the version is the one reported.
  if (!version_named)
    return std::unexpected("the signature's trusted comment does not name version " + std::string(version));
  if (!file_named)
    return std::unexpected("the signature's trusted comment does not name the file " + std::string(file_name));
  return {};
}

}  // namespace pk::updates
