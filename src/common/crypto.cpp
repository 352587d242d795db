/*
 * Hashes with SHA-256 and seals or opens AES-256-GCM through libcrypto's EVP interface, in one
 * call or piece by piece. Each incremental class keeps its context in a State behind a unique_ptr;
 * finishing a cipher moves that State out, so a spent object refuses further work, while a hash
 * object starts over. One-shot sealing runs its own EVP sequence in aes256gcm_seal_into, whereas
 * the opening functions lead down through aes256gcm_open_detached into Aes256GcmDecryptor. The
 * cipher order is fixed: key and nonce, associated data, text, then tag. Sealing explains failures
 * through Result; opening answers just false or nullopt.
 */
#include "common/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>

namespace rilo {

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
  // EVP_MD_CTX_free accepts null, so create can drop a State whose context was never allocated.
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256(std::unique_ptr<State> state) : state_(std::move(state)) {}

Result<Sha256> Sha256::create() {
  auto state = std::make_unique<State>();
  state->ctx = EVP_MD_CTX_new();
  if (!state->ctx || EVP_DigestInit_ex(state->ctx, EVP_sha256(), nullptr) != 1) return fail("SHA-256 is unavailable.");
  return Sha256(std::move(state));
}
// Defaulted here rather than in the header because unique_ptr needs the complete State to delete
// it. A moved-from object holds no State and must not be updated or finished.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(ByteView bytes) {
  if (!bytes.empty()) EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size());
}

Sha256Digest Sha256::finish() {
  Sha256Digest digest{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(state_->ctx, digest.data(), &len);
  // Finalizing ends the context's use for this digest; initializing it again lets the next update
  // begin a new message without a new allocation.
  EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr);
  return digest;
}

Sha256Digest sha256(ByteView bytes) {
  Sha256Digest digest{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &len, EVP_sha256(), nullptr);
  return digest;
}

std::string sha256_hex(ByteView bytes) { return hex_encode(sha256(bytes)); }

namespace {
// Owns one cipher context for a scope. The allocation may fail and leave ctx null, so users check
// it before the first EVP call.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};
}  // namespace

// Writes the ciphertext at the front of out and the tag right behind it. Keeping nonces unique per
// key is up to the caller: GCM loses its protection when a pair is repeated.
Result<void> aes256gcm_seal_into(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext,
                                 std::span<std::uint8_t> out) {
  if (key.size() != kAesGcmKeySize || nonce.size() != kAesGcmNonceSize) return fail("invalid AES-256-GCM key or nonce");
  // EVP takes lengths as int, so a larger size would not survive the cast below.
  if (plaintext.size() > static_cast<std::size_t>(INT_MAX)) return fail("plaintext too large");
  // For example, 100 bytes of plaintext need exactly 116 bytes of out.
  if (out.size() != plaintext.size() + kAesGcmTagSize) return fail("AES-256-GCM output has the wrong size");
  CipherCtx c;
  if (!c.ctx) return fail("AES-256-GCM is unavailable");
  int len = 0;
  // Three steps in this order: choose the cipher, set the nonce length, then supply key and nonce,
  // which are read according to that length.
  if (EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, key.data(), nonce.data()) != 1)
    return fail("AES-256-GCM is unavailable");
  // A null output pointer tells EVP that these bytes are associated data: covered by the tag but
  // not encrypted. They must go in before any plaintext.
  if (!aad.empty() && EVP_EncryptUpdate(c.ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
    return fail("AES-256-GCM encryption failed");
  int written = 0;
  if (!plaintext.empty()) {
    if (EVP_EncryptUpdate(c.ctx, out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1)
      return fail("AES-256-GCM encryption failed");
    written = len;
  }
  // GCM has no padding, so this adds no ciphertext, but it completes the tag, which can't be
  // fetched before it.
  if (EVP_EncryptFinal_ex(c.ctx, out.data() + written, &len) != 1) return fail("AES-256-GCM encryption failed");
  written += len;
  if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kAesGcmTagSize), out.data() + written) != 1)
    return fail("AES-256-GCM encryption failed");
  return {};
}

Result<Bytes> aes256gcm_seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext) {
  Bytes out(plaintext.size() + kAesGcmTagSize);
  TRY(aes256gcm_seal_into(key, nonce, aad, plaintext, out));
  return out;
}

struct Aes256GcmEncryptor::State {
  CipherCtx cipher;
};

Aes256GcmEncryptor::Aes256GcmEncryptor(std::unique_ptr<State> state) : state_(std::move(state)) {}
Aes256GcmEncryptor::~Aes256GcmEncryptor() = default;
Aes256GcmEncryptor::Aes256GcmEncryptor(Aes256GcmEncryptor&&) noexcept = default;
Aes256GcmEncryptor& Aes256GcmEncryptor::operator=(Aes256GcmEncryptor&&) noexcept = default;

Result<Aes256GcmEncryptor> Aes256GcmEncryptor::start(ByteView key, ByteView nonce, ByteView aad) {
  if (key.size() != kAesGcmKeySize || nonce.size() != kAesGcmNonceSize) return fail("invalid AES-256-GCM key or nonce");
  // Checked here because the associated data goes to EVP in one call with an int length.
  if (aad.size() > static_cast<std::size_t>(INT_MAX)) return fail("associated data too large");
  auto state = std::make_unique<State>();
  EVP_CIPHER_CTX* ctx = state->cipher.ctx;
  int len = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data()) != 1)
    return fail("AES-256-GCM is unavailable");
  if (!aad.empty() && EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
    return fail("AES-256-GCM encryption failed");
  return Aes256GcmEncryptor(std::move(state));
}

// Pieces continue one keystream, so they must come in text order; their boundaries don't affect
// the result. A size mismatch is refused before the cipher sees the piece, leaving the running tag
// as it was.
Result<void> Aes256GcmEncryptor::update(ByteView piece, std::span<std::uint8_t> out) {
  if (!state_) return fail("AES-256-GCM encryption is finished");
  if (out.size() != piece.size() || piece.size() > static_cast<std::size_t>(INT_MAX))
    return fail("AES-256-GCM output has the wrong size");
  if (piece.empty()) return {};
  int len = 0;
  // GCM is a stream mode: every byte in gives one byte out at once.
  if (EVP_EncryptUpdate(state_->cipher.ctx, out.data(), &len, piece.data(), static_cast<int>(piece.size())) != 1 ||
      static_cast<std::size_t>(len) != piece.size())
    return fail("AES-256-GCM encryption failed");
  return {};
}

Result<std::array<std::uint8_t, kAesGcmTagSize>> Aes256GcmEncryptor::finish() {
  if (!state_) return fail("AES-256-GCM encryption is finished");
  // Taking the State out spends the object whether or not the tag can be made, and frees the
  // context on return.
  auto state = std::move(state_);
  std::array<std::uint8_t, kAesGcmTagSize> tag{};
  // One AES block of room for the final call. GCM should leave nothing to write there, so a
  // nonzero len counts as failure.
  std::uint8_t rest[16];
  int len = 0;
  if (EVP_EncryptFinal_ex(state->cipher.ctx, rest, &len) != 1 || len != 0 ||
      EVP_CIPHER_CTX_ctrl(state->cipher.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag.size()), tag.data()) != 1)
    return fail("AES-256-GCM encryption failed");
  return tag;
}

struct Aes256GcmDecryptor::State {
  CipherCtx cipher;
  // Set by a failed update and not cleared: later updates are refused and finish reports the text
  // as not authentic.
  bool failed = false;
};

Aes256GcmDecryptor::Aes256GcmDecryptor(std::unique_ptr<State> state) : state_(std::move(state)) {}
Aes256GcmDecryptor::~Aes256GcmDecryptor() = default;
Aes256GcmDecryptor::Aes256GcmDecryptor(Aes256GcmDecryptor&&) noexcept = default;
Aes256GcmDecryptor& Aes256GcmDecryptor::operator=(Aes256GcmDecryptor&&) noexcept = default;

// Wrong sizes and libcrypto failures both give nullopt, so the caller can't tell them apart.
std::optional<Aes256GcmDecryptor> Aes256GcmDecryptor::start(ByteView key, ByteView nonce, ByteView aad) {
  if (key.size() != kAesGcmKeySize || nonce.size() != kAesGcmNonceSize) return std::nullopt;
  if (aad.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
  auto state = std::make_unique<State>();
  EVP_CIPHER_CTX* ctx = state->cipher.ctx;
  int len = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data()) != 1)
    return std::nullopt;
  if (!aad.empty() && EVP_DecryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
    return std::nullopt;
  return Aes256GcmDecryptor(std::move(state));
}

// True means that the piece was decrypted, not that it is genuine; finish alone decides that. A
// wrong out size also marks the whole decryption as failed, unlike in the encryptor.
bool Aes256GcmDecryptor::update(ByteView piece, std::span<std::uint8_t> out) {
  if (!state_ || state_->failed) return false;
  if (piece.empty()) return true;
  int len = 0;
  // GCM is a stream mode: every byte in gives one byte out at once.
  state_->failed =
      out.size() != piece.size() || piece.size() > static_cast<std::size_t>(INT_MAX) ||
      EVP_DecryptUpdate(state_->cipher.ctx, out.data(), &len, piece.data(), static_cast<int>(piece.size())) != 1 ||
      static_cast<std::size_t>(len) != piece.size();
  return !state_->failed;
}

// written must cover all plaintext handed out so far, since it is the range wiped on failure. A
// second call finds no State, so it returns false and wipes the range it is given.
bool Aes256GcmDecryptor::finish(ByteView tag, std::span<std::uint8_t> written) {
  auto state = std::move(state_);
  bool authentic = state && !state->failed && tag.size() == kAesGcmTagSize;
  if (authentic) {
    std::uint8_t expected[kAesGcmTagSize];
    // The control call takes a non-const pointer, so it gets a copy of the caller's read-only tag.
    std::copy(tag.begin(), tag.end(), expected);
    std::uint8_t rest[16];
    int len = 0;
    // The expected tag must be set before the final call, which compares it with the computed one
    // and fails on a mismatch.
    authentic =
        EVP_CIPHER_CTX_ctrl(state->cipher.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kAesGcmTagSize), expected) == 1 &&
        EVP_DecryptFinal_ex(state->cipher.ctx, rest, &len) == 1 && len == 0;
  }
  // Leave nothing of an unauthenticated plaintext behind.
  if (!authentic) secure_wipe(written);
  return authentic;
}

bool aes256gcm_open_detached(ByteView key, ByteView nonce, ByteView aad, ByteView ciphertext, ByteView tag,
                             std::span<std::uint8_t> out) {
  if (tag.size() != kAesGcmTagSize || out.size() != ciphertext.size()) return false;
  auto opener = Aes256GcmDecryptor::start(key, nonce, aad);
  if (!opener) return false;
  // Taken before decrypting: out may overlap the input.
  std::uint8_t expected_tag[kAesGcmTagSize];
  std::copy(tag.begin(), tag.end(), expected_tag);
  // The result can be ignored: a failure is remembered in the State, and finish then returns false
  // and wipes out.
  opener->update(ciphertext, out);
  return opener->finish(expected_tag, out);
}

bool aes256gcm_open_into(ByteView key, ByteView nonce, ByteView aad, ByteView sealed, std::span<std::uint8_t> out) {
  if (sealed.size() < kAesGcmTagSize) return false;
  // The check above keeps this from wrapping around. With 50 sealed bytes, body is 34: bytes 0 to
  // 33 are ciphertext and 34 to 49 the tag. Exactly 16 bytes are an empty text with its tag.
  const std::size_t body = sealed.size() - kAesGcmTagSize;
  return aes256gcm_open_detached(key, nonce, aad, sealed.first(body), sealed.subspan(body), out);
}

std::optional<Bytes> aes256gcm_open(ByteView key, ByteView nonce, ByteView aad, ByteView sealed) {
  // Needed before the allocation below, where a shorter input would wrap around to an enormous
  // size.
  if (sealed.size() < kAesGcmTagSize) return std::nullopt;
  Bytes out(sealed.size() - kAesGcmTagSize);
  if (!aes256gcm_open_into(key, nonce, aad, sealed, out)) return std::nullopt;
  return out;
}

bool constant_time_equal(ByteView a, ByteView b) {
  // Different lengths return at once, so the timing can reveal the length but not where the
  // contents differ. Two empty views are equal without passing their possibly null pointers on.
  return a.size() == b.size() && (a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0);
}

}  // namespace rilo
