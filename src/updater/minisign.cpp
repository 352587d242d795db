/*
 * Reads minisign public keys and signature files and checks a downloaded file against them with
 * libsodium's Ed25519. parse_public_key and parse_signature turn text into fixed-size fields,
 * refusing any other length. verify_file then runs verify_comment before it reads the file, and
 * checks either the file's bytes or their BLAKE2b digest, as the signature's algorithm says.
 * comment_names_version merely searches text, so its answer carries weight only once
 * verify_comment has accepted that comment. The one shared state is the result of starting
 * libsodium.
 */
#include "updater/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <vector>

#include "common/base64.hpp"
#include "common/bytes.hpp"
#include "common/sys.hpp"

namespace rilo::updater {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// sodium_init returns 1 when the library was already started, so only a negative value is a
// failure. The static runs it once, even with several threads, and a failure is remembered too.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// The lines of a text file; a final line break ends the last line, "\r\n"
// counts as one break.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    // Without a final line break the last line ends here; with one, the loop ends on empty text
    // and adds no extra line.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::unexpected<std::string> bad_key(std::string_view why) {
  return fail("The updater's public key is not a valid minisign public key: " + std::string(why) + ".");
}

std::unexpected<std::string> bad_signature(std::string_view why) {
  return fail("The update's signature is malformed: " + std::string(why) + ".");
}

}  // namespace

std::string key_id_text(const KeyId& id) {
  // minisign prints the id as a little-endian 64-bit number.
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  // Goes from the last byte to the first, high half of each byte first: an id of 01 followed by
  // seven zero bytes prints as 0000000000000001.
  for (auto it = id.rbegin(); it != id.rend(); ++it) {
    text.push_back(kDigits[*it >> 4]);
    text.push_back(kDigits[*it & 0xf]);
  }
  return text;
}

// There are two base64 layers: the outer one wraps the whole key file, the inner one is its second
// line.
Result<PublicKey> parse_public_key(std::string_view base64_text) {
  auto decoded = base64_decode(base64_text);
  if (!decoded) return bad_key("it is not base64 text");
  auto lines = split_lines(as_text(*decoded));
  if (lines.size() != 2 || !lines[0].starts_with(kUntrustedPrefix))
    return bad_key("it must hold an untrusted comment line and a key line");
  // The 42 bytes are a 2-byte algorithm, the 8-byte key id and the 32-byte key, hence the offsets
  // 2 and 10 below.
  auto key = base64_decode(lines[1]);
  if (!key || key->size() != 2 + 8 + 32) return bad_key("its key line is not a 42-byte base64 key");
  if ((*key)[0] != 'E' || (*key)[1] != 'd') return bad_key("its algorithm is not Ed25519");
  PublicKey result;
  std::copy_n(key->begin() + 2, 8, result.key_id.begin());
  std::copy_n(key->begin() + 10, 32, result.key.begin());
  return result;
}

Result<Signature> parse_signature(std::string_view minisig_text) {
  auto lines = split_lines(minisig_text);
  if (lines.size() != 4) return bad_signature("a signature file has four lines");
  if (!lines[0].starts_with(kUntrustedPrefix)) return bad_signature("the first line is not an untrusted comment");
  if (!lines[2].starts_with(kTrustedPrefix)) return bad_signature("the third line is not a trusted comment");

  // The same layout as a key line, with a 64-byte signature in place of the key: 2 + 8 + 64 = 74.
  auto line = base64_decode(lines[1]);
  if (!line || line->size() != 2 + 8 + 64) return bad_signature("the signature line is not a 74-byte base64 value");
  Signature signature;
  // The case of the second letter decides what was signed: "Ed" the file itself, "ED" its BLAKE2b
  // digest.
  if ((*line)[0] == 'E' && (*line)[1] == 'd')
    signature.algorithm = SignatureAlgorithm::Legacy;
  else if ((*line)[0] == 'E' && (*line)[1] == 'D')
    signature.algorithm = SignatureAlgorithm::Prehashed;
  else
    return bad_signature("its algorithm is neither Ed nor ED");
  std::copy_n(line->begin() + 2, 8, signature.key_id.begin());
  std::copy_n(line->begin() + 10, 64, signature.signature.begin());

  // The prefix is dropped because the global signature covers the comment text without it.
  signature.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != 64) return bad_signature("the global signature is not a 64-byte base64 value");
  std::copy(global->begin(), global->end(), signature.global_signature.begin());
  return signature;
}

Result<void> verify_comment(const PublicKey& key, const Signature& signature) {
  if (!sodium_ready()) return fail("Rilo could not start its signature checks.");
  // Comparing ids first gives a wrong key its own message. The ids prove nothing by themselves;
  // the signature check below does.
  if (signature.key_id != key.key_id)
    return fail("The update was signed with another key (key id " + key_id_text(signature.key_id) +
                ") than the one Rilo trusts (key id " + key_id_text(key.key_id) + ").");
  // The global signature covers the 64 signature bytes followed by the comment, which ties the
  // comment to this one file signature. Changing the order would make every check fail.
  Bytes signed_text(signature.signature.begin(), signature.signature.end());
  auto comment = as_bytes(signature.trusted_comment);
  signed_text.insert(signed_text.end(), comment.begin(), comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), signed_text.data(), signed_text.size(),
                                  key.key.data()) != 0)
    return fail("The update's trusted comment does not match its signature.");
  return {};
}

// Success covers both the trusted comment and the file. The file offset is moved, and stands
// wherever reading stopped.
Result<void> verify_file(const PublicKey& key, const Signature& signature, int fd, std::uint64_t max_legacy_size) {
  TRY(verify_comment(key, signature));
  // The descriptor may stand anywhere after earlier use, and the signature covers the file from
  // its first byte.
  auto rewind = sys::seek(fd, 0, SEEK_SET);
  if (!rewind) return fail("Rilo could not read the downloaded update: " + os_error_text(rewind.error()) + ".");
  auto unreadable = [](int error) {
    return fail("Rilo could not read the downloaded update: " + os_error_text(error) + ".");
  };
  const auto mismatch = "The update's signature does not match the downloaded file.";

  if (signature.algorithm == SignatureAlgorithm::Legacy) {
    // A legacy signature needs the whole file in memory. Asking for one byte above the limit tells
    // a file of exactly the limit from a larger one: with a limit of 100, 101 bytes are refused.
    auto bytes = sys::read_to_end(fd, static_cast<std::size_t>(max_legacy_size) + 1);
    if (!bytes) return unreadable(bytes.error());
    if (bytes->size() > max_legacy_size)
      return fail("The update is too large for its legacy signature; it must be signed prehashed.");
    if (crypto_sign_verify_detached(signature.signature.data(), bytes->data(), bytes->size(), key.key.data()) != 0)
      return fail(mismatch);
    return {};
  }

  crypto_generichash_state state;
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
  // Unkeyed BLAKE2b with a 64-byte result, as minisign uses. The length is mixed into the hash, so
  // a shorter digest would be a different value, not a prefix of this one.
  crypto_generichash_init(&state, nullptr, 0, digest.size());
  // Reading in 64 KiB pieces keeps memory use the same for any file size, so no limit applies on
  // this path.
  std::vector<std::uint8_t> buffer(1 << 16);
  for (;;) {
    auto count = sys::read(fd, buffer.data(), buffer.size());
    if (!count) return unreadable(count.error());
    if (*count == 0) break;
    crypto_generichash_update(&state, buffer.data(), *count);
  }
  crypto_generichash_final(&state, digest.data(), digest.size());
  if (crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(), key.key.data()) != 0)
    return fail(mismatch);
  return {};
}

// Compares whole words split at spaces and tabs, so "version:0.2.80" does not match a wanted
// 0.2.8. The version must be written identically; precedence rules play no part.
bool comment_names_version(std::string_view trusted_comment, std::string_view version) {
  const std::string wanted = "version:" + std::string(version);
  std::size_t pos = 0;
  while (pos < trusted_comment.size()) {
    auto start = trusted_comment.find_first_not_of(" \t", pos);
    if (start == std::string_view::npos) break;
    auto end = trusted_comment.find_first_of(" \t", start);
    if (end == std::string_view::npos) end = trusted_comment.size();
    if (trusted_comment.substr(start, end - start) == wanted) return true;
    pos = end;
  }
  return false;
}

}  // namespace rilo::updater
