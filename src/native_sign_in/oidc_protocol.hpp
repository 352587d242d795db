#pragma once
// The pieces of the OpenID Connect exchange that need no network, storage or
// host: random texts and PKCE, the token endpoint's answers, and the
// ID-token check of pairing. Pure functions; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace rilo::native_sign_in {

// The S256 PKCE challenge: unpadded base64url of SHA-256 over the
// verifier's characters.
std::string pkce_challenge(std::string_view verifier);

// The token endpoint's JSON answer. Other members (the ID token included)
// are ignored.
struct TokenResponse {
  std::string access_token;
  std::int64_t expires_in = 0;
  std::optional<std::string> refresh_token;
};

// nullopt unless the body is a JSON object with a string `access_token`, a
// whole-number `expires_in` and, if present and not null, a string
// `refresh_token`.
std::optional<TokenResponse> parse_token_response(std::string_view body);

inline constexpr std::string_view kInvalidVerificationProof =
    "The identity provider returned an invalid verification proof.";

// The ID token of a pairing answer ({"id_token": ...}) if it is at most
// 16384 bytes, has three non-empty base64url parts and its payload's `nonce`
// is the expected text; otherwise kInvalidVerificationProof. The signature
// and the other claims are not examined.
Result<std::string> pairing_id_token(std::string_view body, std::string_view expected_nonce);

// A pairing nonce: exactly 43 characters from A-Z, a-z, 0-9, "-" and "_".
bool valid_pairing_nonce(std::string_view nonce);

// A login hint goes into the authorization request only when it is 1 to
// 320 bytes long; pairing also leaves out one with a control character.
bool sign_in_hint_allowed(std::string_view hint);
bool pairing_hint_allowed(std::string_view hint);

}  // namespace rilo::native_sign_in
