/*
 * Derives the PKCE challenge, reads token endpoint bodies and checks the texts that go into a
 * request, keeping no state between calls. The two body parsers report failure differently:
 * parse_token_response gives nullopt and leaves the wording to its caller, while pairing_id_token
 * gives one fixed message whatever the cause.
 */
#include "native_sign_in/oidc_protocol.hpp"

#include "common/base64.hpp"
#include "common/crypto.hpp"
#include "common/json.hpp"
#include "common/random.hpp"
#include "common/utf8.hpp"

namespace rilo::native_sign_in {
namespace {

constexpr std::size_t kMaxIdToken = 16384;
constexpr std::size_t kMaxHint = 320;

// The alphabet leaves out "+", "/" and the padding "=", so ordinary padded base64 is refused.
bool base64url_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

ByteView bytes_of(std::string_view text) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// No character below U+0020 and none in U+007F..U+009F.
bool free_of_controls(std::string_view text) {
  // Tests code points, not bytes: "Å" is C3 85 in UTF-8, and its second byte taken alone would
  // look like a C1 control. Malformed sequences are stepped over, not refused.
  for (std::size_t at = 0; at < text.size();) {
    Utf8Step step = decode_utf8_step(text.substr(at));
    if (step.valid && is_control_character(step.code_point)) return false;
    at += step.length;
  }
  return true;
}

}  // namespace

std::string pkce_challenge(std::string_view verifier) { return base64url_encode(sha256(bytes_of(verifier))); }

std::optional<TokenResponse> parse_token_response(std::string_view body) {
  auto json = parse_json(body);
  if (!json || !json->is_object()) return std::nullopt;
  auto access = json->find("access_token");
  auto expires = json->find("expires_in");
  if (access == json->end() || !access->is_string()) return std::nullopt;
  if (expires == json->end() || !expires->is_number_integer()) return std::nullopt;
  TokenResponse response;
  response.access_token = access->get<std::string>();
  // A value above INT64_MAX is capped, since a plain cast would turn it negative:
  // 9223372036854775808 becomes 9223372036854775807. A negative number takes the other branch and
  // comes through unchanged.
  if (expires->is_number_unsigned()) {
    auto value = expires->get<std::uint64_t>();
    response.expires_in = value > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(value);
  } else {
    response.expires_in = expires->get<std::int64_t>();
  }
  auto refresh = json->find("refresh_token");
  if (refresh != json->end() && !refresh->is_null()) {
    if (!refresh->is_string()) return std::nullopt;
    response.refresh_token = refresh->get<std::string>();
  }
  return response;
}

Result<std::string> pairing_id_token(std::string_view body, std::string_view expected_nonce) {
  auto invalid = [] { return fail(std::string(kInvalidVerificationProof)); };
  auto json = parse_json(body);
  if (!json || !json->is_object()) return invalid();
  auto member = json->find("id_token");
  if (member == json->end() || !member->is_string()) return invalid();
  std::string token = member->get<std::string>();
  if (token.size() > kMaxIdToken) return invalid();

  std::string_view parts[3];
  std::size_t count = 0, start = 0;
  // Runs one step past the last character so that the end of the text closes the final part.
  // "aa.bb.cc" closes parts at 2, 5 and 8; a fourth part is refused before it could be written
  // outside the array.
  for (std::size_t i = 0; i <= token.size(); ++i) {
    if (i == token.size() || token[i] == '.') {
      if (count == 3) return invalid();
      parts[count++] = std::string_view(token).substr(start, i - start);
      start = i + 1;
    } else if (!base64url_char(token[i])) {
      return invalid();
    }
  }
  if (count != 3) return invalid();
  for (auto part : parts)
    if (part.empty()) return invalid();

  // Text can pass the character check and still not be valid base64, such as a single character,
  // so the decode result is tested too.
  auto payload_bytes = base64url_decode(parts[1]);
  if (!payload_bytes) return invalid();
  auto payload =
      parse_json(std::string_view(reinterpret_cast<const char*>(payload_bytes->data()), payload_bytes->size()));
  if (!payload || !payload->is_object()) return invalid();
  auto nonce = payload->find("nonce");
  if (nonce == payload->end() || !nonce->is_string() || nonce->get<std::string>() != expected_nonce) return invalid();
  return token;
}

bool valid_pairing_nonce(std::string_view nonce) {
  if (nonce.size() != 43) return false;
  for (char c : nonce)
    if (!base64url_char(c)) return false;
  return true;
}

// The limit counts bytes, so 160 two-byte characters just fit and 161 do not.
bool sign_in_hint_allowed(std::string_view hint) { return !hint.empty() && hint.size() <= kMaxHint; }

bool pairing_hint_allowed(std::string_view hint) { return sign_in_hint_allowed(hint) && free_of_controls(hint); }

}  // namespace rilo::native_sign_in
