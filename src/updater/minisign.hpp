#pragma once
// Minisign public keys and signatures, verified with libsodium's Ed25519.
//
// A public key is given the way the updater settings carry it: the whole
// minisign public key file, base64-encoded (152 characters for minisign's own
// files). The file is an "untrusted comment:" line and a key line, the base64
// of "Ed", an 8-byte key id and the 32-byte Ed25519 key.
//
// A signature file (.minisig) holds four lines:
//   untrusted comment: <anything, not covered by any signature>
//   <base64: algorithm "Ed" or "ED", 8-byte key id, 64-byte signature>
//   trusted comment: <text>
//   <base64: 64-byte global signature over the signature and the text>
// "Ed" signs the file itself; "ED" (prehashed, minisign's default) signs the
// file's BLAKE2b-512 hash.
//
//   auto key = TRY(parse_public_key(settings_text));
//   auto signature = TRY(parse_signature(minisig_text));
//   auto trusted = TRY(verify_comment(key, signature));   // before downloading
//   TRY(verify_file(key, signature, fd));             // after downloading
//
// Every failure is a finished sentence for the web client. Stateless and
// safe on any thread.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace rilo::updater {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

enum class SignatureAlgorithm {
  Legacy,     // "Ed": the signature covers the file's bytes
  Prehashed,  // "ED": the signature covers BLAKE2b-512 of the file
};

struct Signature {
  SignatureAlgorithm algorithm = SignatureAlgorithm::Prehashed;
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// The key id as minisign prints it: 16 upper-case hexadecimal digits.
std::string key_id_text(const KeyId& id);

// From the settings' text: base64 of the whole public key file.
Result<PublicKey> parse_public_key(std::string_view base64_text);

// From the text of a .minisig file (not base64).
Result<Signature> parse_signature(std::string_view minisig_text);

// Checks that the signature was made with this key and that its trusted
// comment is the one the key signed. Needs no file; returns nothing else.
Result<void> verify_comment(const PublicKey& key, const Signature& signature);

// verify_comment, then the signature over the file's contents, read from
// the start of the open file fd (its offset is moved). A legacy signature
// needs the whole file in memory; files larger than max_legacy_size are
// refused for it.
Result<void> verify_file(const PublicKey& key, const Signature& signature, int fd,
                         std::uint64_t max_legacy_size = 512ull * 1024 * 1024);

// True when the whitespace-separated trusted comment holds exactly the
// token "version:<version>".
bool comment_names_version(std::string_view trusted_comment, std::string_view version);

}  // namespace rilo::updater
