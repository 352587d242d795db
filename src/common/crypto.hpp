#pragma once
// SHA-256 and AES-256-GCM over OpenSSL 3's libcrypto.

#include <array>
#include <memory>
#include <optional>
#include <span>

#include "common/bytes.hpp"
#include "common/result.hpp"

namespace rilo {

using Sha256Digest = std::array<std::uint8_t, 32>;

// Incremental SHA-256. Not thread-safe; one owner at a time.
class Sha256 {
 public:
  // Fails only when libcrypto cannot make a digest context.
  static Result<Sha256> create();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(ByteView bytes);
  // Finishes the digest; the object starts over afterwards.
  Sha256Digest finish();

 private:
  struct State;
  explicit Sha256(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

Sha256Digest sha256(ByteView bytes);
std::string sha256_hex(ByteView bytes);

constexpr std::size_t kAesGcmKeySize = 32;
constexpr std::size_t kAesGcmNonceSize = 12;
constexpr std::size_t kAesGcmTagSize = 16;

// Encrypts plaintext with AES-256-GCM; returns ciphertext followed by the
// 16-byte tag. The key must be 32 bytes and the nonce 12 bytes.
Result<Bytes> aes256gcm_seal(ByteView key, ByteView nonce, ByteView associated_data, ByteView plaintext);

// The same, writing ciphertext and tag into out, which must be exactly
// plaintext.size() + 16 bytes (no copy of large plaintexts).
Result<void> aes256gcm_seal_into(ByteView key, ByteView nonce, ByteView associated_data, ByteView plaintext,
                                 std::span<std::uint8_t> out);

// AES-256-GCM encryption in pieces, for large texts that should not need a
// second buffer of their size. One owner at a time.
//
//   auto sealer = TRY(Aes256GcmEncryptor::start(key, nonce, scope));
//   TRY(sealer.update(piece, out));   // as often as needed
//   auto tag = TRY(sealer.finish());
class Aes256GcmEncryptor {
 public:
  static Result<Aes256GcmEncryptor> start(ByteView key, ByteView nonce, ByteView associated_data);
  ~Aes256GcmEncryptor();
  Aes256GcmEncryptor(Aes256GcmEncryptor&&) noexcept;
  Aes256GcmEncryptor& operator=(Aes256GcmEncryptor&&) noexcept;

  // Encrypts the next piece into out, which has the piece's size.
  Result<void> update(ByteView piece, std::span<std::uint8_t> out);
  // The tag over everything encrypted; the object is spent afterwards.
  Result<std::array<std::uint8_t, kAesGcmTagSize>> finish();

 private:
  struct State;
  explicit Aes256GcmEncryptor(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Opens ciphertext-and-tag; nullopt when authentication fails or the inputs
// have the wrong sizes.
std::optional<Bytes> aes256gcm_open(ByteView key, ByteView nonce, ByteView associated_data,
                                    ByteView ciphertext_and_tag);

// The same, writing the plaintext into out, which must be exactly
// ciphertext_and_tag.size() - 16 bytes; out may be the ciphertext itself
// (decryption in place). false (and out wiped) when
// authentication fails.
bool aes256gcm_open_into(ByteView key, ByteView nonce, ByteView associated_data, ByteView ciphertext_and_tag,
                         std::span<std::uint8_t> out);

// The same with the tag apart from the ciphertext; out has the
// ciphertext's size and may be the ciphertext itself.
bool aes256gcm_open_detached(ByteView key, ByteView nonce, ByteView associated_data, ByteView ciphertext, ByteView tag,
                             std::span<std::uint8_t> out);

// AES-256-GCM decryption in pieces, for a large text read a piece at a time
// and decrypted where it was read. Nothing it gives out is authentic until
// finish says so. One owner at a time.
//
//   auto opener = Aes256GcmDecryptor::start(key, nonce, scope);  // nullopt: bad sizes
//   opener->update(piece, out);   // as often as needed; out may be piece itself
//   bool authentic = opener->finish(tag, everything_written);
class Aes256GcmDecryptor {
 public:
  static std::optional<Aes256GcmDecryptor> start(ByteView key, ByteView nonce, ByteView associated_data);
  ~Aes256GcmDecryptor();
  Aes256GcmDecryptor(Aes256GcmDecryptor&&) noexcept;
  Aes256GcmDecryptor& operator=(Aes256GcmDecryptor&&) noexcept;

  // Decrypts the next piece into out, which has the piece's size.
  bool update(ByteView piece, std::span<std::uint8_t> out);
  // Checks the tag over everything decrypted; when it fails (or the object
  // failed before), written, the plaintext handed out so far, is wiped. The
  // object is spent afterwards.
  bool finish(ByteView tag, std::span<std::uint8_t> written);

 private:
  struct State;
  explicit Aes256GcmDecryptor(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Compares in time independent of where the inputs differ.
bool constant_time_equal(ByteView a, ByteView b);

}  // namespace rilo
