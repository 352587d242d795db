/*
 * Checks the sign-in protocol pieces that need no network: random strings, the PKCE challenge,
 * decoding of token answers, pairing tokens and their nonce, hint limits, and the sorting of
 * failure texts into error codes. Small helpers build tokens and JSON bodies, so that a case
 * differs from a good one in the detail under test. The larger tests are tables of inputs with the
 * outcome each must have, and the order of their rows does not matter.
 */
#include "native_sign_in/oidc_protocol.hpp"

#include <set>

#include "common/base64.hpp"
#include "common/random.hpp"
#include "native_sign_in/refresh_error.hpp"
#include "native_sign_in/requires_sign_in.hpp"
#include "support/testing.hpp"

namespace rilo::native_sign_in {
namespace {

using namespace core;

std::string b64url(std::string_view text) {
  return base64url_encode(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Joins header, payload and signature with dots in the compact JWT form. Header and signature are
// the same for each token, so what a case tests lies in its payload.
std::string id_token_with(std::string_view payload) {
  return b64url(R"({"alg":"RS256"})") + "." + b64url(payload) + ".c2ln";
}

// The token goes into the JSON text without escaping, which works because the tokens used here
// hold no quotes or backslashes.
std::string pairing_body(std::string_view token) { return R"({"id_token":")" + std::string(token) + R"("})"; }

// Has 43 characters, the one length that valid_pairing_nonce accepts below, and the length of 32
// bytes in unpadded base64url.
const std::string kNonce(43, 'n');

TEST(RandomUrlsafe, HasTheLengthAndAlphabetOfUnpaddedBase64url) {
  std::set<std::string> seen;
  // Base64 carries six bits per character: 32 bytes are 256 bits and need 43 characters, 64 bytes
  // are 512 bits and need 86.
  for (auto [bytes, chars] : {std::pair{32u, 43u}, std::pair{64u, 86u}}) {
    for (int i = 0; i < 20; ++i) {
      std::string text = random_urlsafe(bytes);
      EXPECT_EQ(text.size(), chars);
      EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                std::string::npos);
      seen.insert(text);
    }
  }
  // Two lengths with 20 strings each make 40, so a single repeated string would make the set
  // smaller.
  EXPECT_EQ(seen.size(), 40u);
}

TEST(PkceChallenge, IsTheRfc7636Example) {
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

// The access token and an integer lifetime are required. The refresh token may be missing or null,
// and both give an empty optional, but one of the wrong type fails the whole answer. So does a
// repeated key, even though either value alone would be accepted.
TEST(TokenResponse, Decoding) {
  struct Case {
    const char* body;
    bool ok;
    std::optional<std::string> refresh;
  };
  const Case cases[] = {
      {R"({"access_token":"a","expires_in":3600,"refresh_token":"r","id_token":"x"})", true, "r"},
      {R"({"access_token":"a","expires_in":3600})", true, std::nullopt},
      {R"({"access_token":"a","expires_in":3600,"refresh_token":null})", true, std::nullopt},
      {R"({"access_token":"a","expires_in":"3600"})", false, std::nullopt},
      {R"({"access_token":"a","expires_in":3600.5})", false, std::nullopt},
      {R"({"access_token":"a"})", false, std::nullopt},
      {R"({"expires_in":3600})", false, std::nullopt},
      {R"({"access_token":7,"expires_in":3600})", false, std::nullopt},
      {R"({"access_token":"a","expires_in":3600,"refresh_token":5})", false, std::nullopt},
      {R"({"access_token":"a","access_token":"b","expires_in":3600})", false, std::nullopt},
      {R"(["access_token"])", false, std::nullopt},
      {"not json", false, std::nullopt},
  };
  for (const auto& test : cases) {
    auto parsed = parse_token_response(test.body);
    EXPECT_EQ(parsed.has_value(), test.ok) << test.body;
    // The second EXPECT group reads through parsed, so a failed parse has to be skipped here; the
    // check above has already recorded it.
    if (parsed && test.ok) {
      EXPECT_EQ(parsed->access_token, "a");
      EXPECT_EQ(parsed->expires_in, 3600);
      EXPECT_EQ(parsed->refresh_token, test.refresh) << test.body;
    }
  }
}

TEST(PairingIdToken, AcceptsOnlyAWellFormedTokenWithTheNonce) {
  std::string good = id_token_with(R"({"nonce":")" + kNonce + R"(","auth_time":1})");
  EXPECT_EQ(pairing_id_token(pairing_body(good), kNonce), good);

  // A payload with the right nonce, so that the malformed tokens built from it below are refused
  // for their shape and not for their nonce.
  std::string payload = b64url(R"({"nonce":")" + kNonce + R"("})");
  const std::string refused[] = {
      pairing_body(id_token_with(R"({"nonce":"other"})")),
      pairing_body(id_token_with(R"({"nonce":42})")),
      pairing_body(id_token_with(R"({"sub":"x"})")),
      pairing_body(id_token_with(R"(["nonce"])")),
      pairing_body("e30." + payload + "."),                 // empty signature
      pairing_body("e30." + payload + ".c2ln.c2ln"),        // four parts
      pairing_body("e30." + payload),                       // two parts
      pairing_body("e30." + payload + "=.c2ln"),            // padding
      pairing_body("e30." + payload + ".c2l+"),             // standard alphabet
      pairing_body("e30." + b64url("not json") + ".c2ln"),  // payload not JSON
      pairing_body(id_token_with(R"({"nonce":")" + kNonce + R"(","pad":")" + std::string(16384, 'p') + "\"}")),
      R"({"id_token":5})",
      R"({"access_token":"a"})",
      "not json",
  };
  for (const auto& body : refused) {
    auto result = pairing_id_token(body, kNonce);
    ASSERT_FALSE(result.has_value()) << body.substr(0, 120);
    // Each refusal gives this same text, whichever check failed, so callers cannot tell the causes
    // apart by the message.
    EXPECT_EQ(result.error(), "The identity provider returned an invalid verification proof.");
  }
}

TEST(PairingIdToken, TheSizeLimitIs16384Bytes) {
  std::string head = b64url(R"({"alg":"RS256"})") + "." + b64url(R"({"nonce":")" + kNonce + R"("})") + ".";
  // The limit covers the whole token with its dots. The head takes 96 characters (20 for the
  // header, 74 for the payload and two dots), so the signature is filled up with 16288 to reach
  // exactly 16384.
  std::string at_limit = head + std::string(16384 - head.size(), 's');
  EXPECT_TRUE(pairing_id_token(pairing_body(at_limit), kNonce).has_value());
  EXPECT_FALSE(pairing_id_token(pairing_body(at_limit + "s"), kNonce).has_value());
}

TEST(PairingInputs, NonceAndHints) {
  EXPECT_TRUE(valid_pairing_nonce(std::string(43, 'A')));
  EXPECT_TRUE(valid_pairing_nonce(random_urlsafe(32)));
  EXPECT_FALSE(valid_pairing_nonce(std::string(42, 'A')));
  EXPECT_FALSE(valid_pairing_nonce(std::string(44, 'A')));
  // Right in length but with a last character from outside the unpadded base64url alphabet, so the
  // length check alone would let these through.
  EXPECT_FALSE(valid_pairing_nonce(std::string(42, 'A') + "="));
  EXPECT_FALSE(valid_pairing_nonce(std::string(42, 'A') + "+"));

  // Sign-in hints may hold 1 to 320 characters.
  EXPECT_TRUE(sign_in_hint_allowed(std::string(320, 'h')));
  EXPECT_FALSE(sign_in_hint_allowed(std::string(321, 'h')));
  EXPECT_FALSE(sign_in_hint_allowed(""));
  EXPECT_TRUE(sign_in_hint_allowed("a\tb"));
  // Pairing hints are stricter than sign-in hints: the tab that was allowed just above is refused
  // here, as are other control characters.
  EXPECT_FALSE(pairing_hint_allowed("a\tb"));
  EXPECT_FALSE(pairing_hint_allowed("a\x7f"));
  // The control character U+0085 and the printable U+00A0 both begin with the byte C2 in UTF-8, so
  // the check has to look at whole characters and cannot judge by single bytes.
  EXPECT_FALSE(pairing_hint_allowed("a\xc2\x85"));  // U+0085
  EXPECT_TRUE(pairing_hint_allowed("ren\xc3\xa9@example.com"));
  EXPECT_TRUE(pairing_hint_allowed("a\xc2\xa0"));  // U+00A0 is printable
}

TEST(RequiresSignIn, OnlyTheTwoDeadGrantCodes) {
  // The argument is a pointer so that a missing error code can be passed as null, which means no
  // new sign-in is required. A code that is not a string is handled the same way, and case
  // matters.
  Json interaction = "interaction_required", grant = "invalid_grant", other = "invalid_request", number = 400,
       upper = "INVALID_GRANT";
  EXPECT_TRUE(native_sign_in::requires_sign_in(&interaction));
  EXPECT_TRUE(native_sign_in::requires_sign_in(&grant));
  EXPECT_FALSE(native_sign_in::requires_sign_in(&other));
  EXPECT_FALSE(native_sign_in::requires_sign_in(&number));
  EXPECT_FALSE(native_sign_in::requires_sign_in(&upper));
  EXPECT_FALSE(native_sign_in::requires_sign_in(nullptr));
}

TEST(RefreshFailure, EveryTextGetsItsCode) {
  // The failure is recognised by its text, so rewording one of these messages where it is raised
  // also changes how it is classified.
  struct Case {
    const char* text;
    const char* code;
    // Set to 503 for the network group and empty for the others. The loop below also derives the
    // expected kind from it: Api with a status, Local without.
    std::optional<std::uint16_t> status;
    const char* message;  // nullptr: the text itself
  };
  const char* unavailable = "Microsoft sign-in is temporarily unavailable. Try again.";
  const Case cases[] = {
      {"Rilo could not reach the identity provider.", "AUTH_NETWORK_UNAVAILABLE", 503, unavailable},
      {"AUTH_PROVIDER_UNAVAILABLE", "AUTH_NETWORK_UNAVAILABLE", 503, unavailable},
      {"The identity provider returned an invalid refresh response.", "AUTH_NETWORK_UNAVAILABLE", 503, unavailable},
      {"Secure sign-in storage is busy. Try again shortly.", "SECURE_STORAGE_UNAVAILABLE", {}, nullptr},
      {"Secure sign-in storage is unavailable.", "SECURE_STORAGE_UNAVAILABLE", {}, nullptr},
      {"The operating system secure credential vault is unavailable.", "SECURE_STORAGE_UNAVAILABLE", {}, nullptr},
      {"Rilo could not save sign-in in the operating system secure vault.", "SECURE_STORAGE_UNAVAILABLE", {}, nullptr},
      {"Rilo could not clear the saved sign-in from secure storage.", "SECURE_STORAGE_UNAVAILABLE", {}, nullptr},
      {"No secure Rilo sign-in is saved on this computer.", "SIGN_IN_NEEDS_VERIFICATION", {}, nullptr},
      {"The saved Rilo sign-in expired. Sign in again.", "SIGN_IN_NEEDS_VERIFICATION", {}, nullptr},
      {"Rilo sign-in is not configured correctly.", "SIGN_IN_NEEDS_VERIFICATION", {}, nullptr},
      {"Rilo could not prepare secure sign-in.", "SIGN_IN_NEEDS_VERIFICATION", {}, nullptr},
      {"The identity provider returned an invalid access token.", "SIGN_IN_NEEDS_VERIFICATION", {}, nullptr},
      {"The identity provider returned an invalid token lifetime.", "SIGN_IN_NEEDS_VERIFICATION", {}, nullptr},
      {"The identity provider returned an invalid refresh token.", "SIGN_IN_NEEDS_VERIFICATION", {}, nullptr},
      {"ACCOUNT_SESSION_CHANGED", "SIGN_IN_NEEDS_VERIFICATION", {}, nullptr},
      {"This Rilo bundle has no approved credential namespace.", "SIGN_IN_NEEDS_VERIFICATION", {}, nullptr},
  };
  for (const auto& test : cases) {
    BrokerError error = classify_refresh_failure(test.text);
    EXPECT_EQ(error.code(), test.code) << test.text;
    EXPECT_EQ(error.status(), test.status) << test.text;
    // The network group replaces the original text with one common message, while storage and
    // verification failures keep their own text for the user.
    EXPECT_EQ(error.message(), test.message ? test.message : test.text) << test.text;
    EXPECT_EQ(error.request_id(), std::nullopt);
    EXPECT_EQ(error.kind(), test.status ? BrokerError::Kind::Api : BrokerError::Kind::Local) << test.text;
  }
}

}  // namespace
}  // namespace rilo::native_sign_in
