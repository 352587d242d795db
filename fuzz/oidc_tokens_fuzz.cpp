// libFuzzer target for the identity provider's answers: the token
// endpoint's JSON answer and the ID token of a pairing answer.
//
// Input: one mode byte, then the data.
//   mode % 3 == 0: the data is a token endpoint answer body;
//   mode % 3 == 1: the data is a pairing answer body;
//   mode % 3 == 2: the data is the claims of an ID token, which is built
//                  around it and answered in a pairing answer.
//
// Checks, besides memory and undefined-behaviour errors and escaping
// exceptions: an accepted token answer carries the members it was read
// from, and written out again reads back the same; an accepted ID token is
// three non-empty base64url parts of at most 16384 bytes whose payload
// names the expected nonce, and every refusal is the one fixed sentence; a
// token built around claims is accepted exactly when the claims are a JSON
// object whose "nonce" is the expected text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/base64.hpp"
#include "common/json.hpp"
#include "native_sign_in/oidc_protocol.hpp"

namespace {

using namespace rilo;
using namespace rilo::native_sign_in;

void require(bool condition) {
  if (!condition) __builtin_trap();
}

constexpr std::string_view kNonce = "bm9uY2Vub25jZW5vbmNlbm9uY2Vub25jZW5vbmNlMTI";

void check_token_answer(std::string_view body) {
  auto answer = parse_token_response(body);
  if (!answer) return;
  auto json = parse_json(body);
  require(json.has_value() && json->is_object());
  require((*json)["access_token"] == answer->access_token);
  require((*json)["expires_in"].is_number_integer());
  if (answer->refresh_token) require((*json)["refresh_token"] == *answer->refresh_token);

  Json again = {{"access_token", answer->access_token}, {"expires_in", answer->expires_in}};
  if (answer->refresh_token) again["refresh_token"] = *answer->refresh_token;
  auto reread = parse_token_response(to_json_text(again));
  require(reread.has_value());
  require(reread->access_token == answer->access_token && reread->expires_in == answer->expires_in &&
          reread->refresh_token == answer->refresh_token);
}

bool base64url_text(std::string_view text) {
  for (char c : text)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
  return !text.empty();
}

void check_pairing_answer(std::string_view body) {
  auto token = pairing_id_token(body, kNonce);
  if (!token.has_value()) {
    require(token.error() == kInvalidVerificationProof);
    return;
  }
  require(token->size() <= 16384);
  auto first = token->find('.');
  auto second = token->find('.', first + 1);
  require(first != std::string::npos && second != std::string::npos);
  require(token->find('.', second + 1) == std::string::npos);
  std::string_view view(*token);
  require(base64url_text(view.substr(0, first)) && base64url_text(view.substr(first + 1, second - first - 1)) &&
          base64url_text(view.substr(second + 1)));
  auto payload = base64url_decode(view.substr(first + 1, second - first - 1));
  require(payload.has_value());
  auto claims = parse_json(std::string_view(reinterpret_cast<const char*>(payload->data()), payload->size()));
  require(claims.has_value() && claims->is_object() && (*claims)["nonce"] == std::string(kNonce));
}

void check_built_token(std::string_view claims) {
  const std::string token = base64url_encode(as_bytes(std::string_view("{\"alg\":\"RS256\",\"typ\":\"JWT\"}"))) + "." +
                            base64url_encode(as_bytes(claims)) + ".c2lnbmF0dXJl";
  Json body = {{"token_type", "Bearer"}, {"id_token", token}};
  auto accepted = pairing_id_token(to_json_text(body), kNonce);

  auto parsed = parse_json(claims);
  const bool expected = token.size() <= 16384 && !claims.empty() && parsed.has_value() && parsed->is_object() &&
                        parsed->contains("nonce") && (*parsed)["nonce"] == std::string(kNonce);
  require(accepted.has_value() == expected);
  if (accepted) require(*accepted == token);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size == 0) return 0;
  std::string_view data(reinterpret_cast<const char*>(bytes) + 1, size - 1);
  switch (bytes[0] % 3) {
    case 0:
      check_token_answer(data);
      break;
    case 1:
      check_pairing_answer(data);
      break;
    case 2:
      check_built_token(data);
      break;
  }
  return 0;
}
