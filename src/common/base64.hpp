#pragma once
// Base64 in the standard (RFC 4648 section 4) and URL-safe (section 5)
// alphabets. Decoding is strict: characters outside the alphabet, padding
// where none is expected, missing padding where it is required, a length
// that cannot occur, and non-zero bits after the last full byte are refused.

#include <optional>
#include <string>
#include <string_view>

#include "common/bytes.hpp"

namespace rilo {

enum class Base64Alphabet { Standard, UrlSafe };
enum class Base64Padding { Padded, Unpadded };

std::string base64_encode(ByteView bytes, Base64Alphabet alphabet = Base64Alphabet::Standard,
                          Base64Padding padding = Base64Padding::Padded);

std::optional<Bytes> base64_decode(std::string_view text, Base64Alphabet alphabet = Base64Alphabet::Standard,
                                   Base64Padding padding = Base64Padding::Padded);

// Shorthands for the unpadded URL-safe form used by tokens, PKCE and keys.
inline std::string base64url_encode(ByteView bytes) {
  return base64_encode(bytes, Base64Alphabet::UrlSafe, Base64Padding::Unpadded);
}
inline std::optional<Bytes> base64url_decode(std::string_view text) {
  return base64_decode(text, Base64Alphabet::UrlSafe, Base64Padding::Unpadded);
}

}  // namespace rilo
