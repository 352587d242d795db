/*
 * Runs the OAuth code flow with PKCE through the system browser and keeps the resulting refresh
 * token in the operating system's vault. sign_in opens a loopback listener, sends the browser to
 * the provider, waits for the code and trades it in exchange_code; refresh_token starts from the
 * saved token instead, and both end in finish_token, which checks and stores.
 * pairing_reauthenticate makes a similar round trip but returns an ID token and stores nothing.
 * The scope's generation is checked again around slow steps, so work begun before a session change
 * does not deliver its result afterwards.
 */
#include "native_sign_in/native_sign_in.hpp"

#include <chrono>

#include "account_storage/account_storage.hpp"
#include "account_storage/oidc_session.hpp"
#include "common/random.hpp"
#include "common/rfc3339.hpp"
#include "http/client.hpp"
#include "native_sign_in/loopback_callback.hpp"
#include "native_sign_in/oidc_provider.hpp"
#include "native_sign_in/refresh_error.hpp"
#include "native_sign_in/requires_sign_in.hpp"
#include "platform/main_thread.hpp"
#include "url/form_urlencoded.hpp"
#include "url/url.hpp"

namespace rilo::native_sign_in {
namespace {

using account_storage::StoreFailure;

using core::kSessionChanged;

// Sign-in.
constexpr std::string_view kNoCallback = "Rilo could not open a private sign-in callback.";
constexpr std::string_view kNoBrowser = "Rilo could not open the system browser for sign-in.";
constexpr std::string_view kNoClient = "Rilo could not prepare secure sign-in.";
constexpr std::string_view kExchangeRejected = "The identity provider rejected the sign-in exchange.";
constexpr std::string_view kInvalidSignInResponse = "The identity provider returned an invalid sign-in response.";
constexpr std::string_view kNotRenewable = "The identity provider did not grant a renewable sign-in.";
constexpr std::string_view kInvalidAccessToken = "The identity provider returned an invalid access token.";
constexpr std::string_view kInvalidLifetime = "The identity provider returned an invalid token lifetime.";
constexpr std::string_view kInvalidRefreshToken = "The identity provider returned an invalid refresh token.";
constexpr std::string_view kNotSaved = "Rilo could not save sign-in in the operating system secure vault.";
constexpr std::string_view kNotCleared = "Rilo could not clear the saved sign-in from secure storage.";

// Refresh.
constexpr std::string_view kNothingSaved = "No secure Rilo sign-in is saved on this computer.";
constexpr std::string_view kExpired = "The saved Rilo sign-in expired. Sign in again.";

// Pairing.
constexpr std::string_view kPairingScope = "openid profile";
// Asks for auth_time in the ID token as an essential claim, so that the proof can state when the
// user last authenticated.
constexpr std::string_view kPairingClaims = R"({"id_token":{"auth_time":{"essential":true}}})";
constexpr std::string_view kPairingNoCallback = "Rilo could not open a private verification callback.";
constexpr std::string_view kPairingBadNonce = "Rilo needs a current verification challenge.";
constexpr std::string_view kPairingNoBrowser = "Rilo could not open the system browser for verification.";
constexpr std::string_view kPairingNoClient = "Rilo could not prepare secure verification.";
constexpr std::string_view kPairingUnreachable = "Rilo could not reach the identity provider for verification.";
constexpr std::string_view kPairingIncomplete = "The identity provider did not complete this verification.";
constexpr std::string_view kPairingUnreadable = "Rilo could not read the verification proof.";

// Measured in bytes, and applied to the access token and the refresh token separately.
constexpr std::size_t kMaxTokenText = 32768;
// Both lifetime bounds are in seconds and inclusive: 60 and 86400 pass, 59 and 86401 are refused.
constexpr std::int64_t kMinLifetime = 60;
constexpr std::int64_t kMaxLifetime = 86400;
// Token answers of sign-in and refresh: two tokens of at most 32 KiB, an ID
// token and some members fit well within this.
constexpr std::size_t kTokenResponseLimit = 1024 * 1024;
constexpr std::size_t kPairingResponseLimit = 65536;
constexpr auto kBrowserHandOff = std::chrono::seconds(10);

std::unexpected<std::string> fail_with(std::string_view text) { return fail(std::string(text)); }

Result<void> check_session(std::uint64_t generation) { return account_storage::oidc_session::check(generation); }

// The redirect URI the provider sends the browser back to: no path.
std::string redirect_uri_for(std::uint16_t port) { return "http://localhost:" + std::to_string(port); }

// The generation is copied into the closure, so the check does not depend on `scope` staying
// alive. The clock is only borrowed, so the app must outlive the wait.
CallbackWait callback_wait(const SignInScope& scope) {
  CallbackWait wait;
  std::uint64_t generation = scope.generation;
  wait.check_session = [generation] { return check_session(generation); };
  wait.clock = &scope.app.clock();
  return wait;
}

// The error side means that no response came back at all. A refusal by the provider still arrives
// as a Response, so callers have to test ok() as well.
Expected<http::Response, http::Failure> post_form(const http::Client& client, const std::string& endpoint,
                                                  const url::FormPairs& pairs, std::size_t body_limit) {
  http::Request request;
  request.method = http::Method::Post;
  request.url = endpoint;
  request.headers = {{"Content-Type", std::string(http::kFormContentType)}, {"Accept", "application/json"}};
  request.body = url::form_urlencoded_serialize(pairs);
  request.body_limit = body_limit;
  return client.send(request);
}

// The token answer's body as a TokenResponse, when it was read whole.
std::optional<TokenResponse> token_response_of(const http::Response& response) {
  // A cut-off or oversized body is not parsed, so part of an answer cannot pass for a whole one.
  if (response.body_status != http::BodyStatus::Complete) return std::nullopt;
  return parse_token_response(response.body);
}

Result<http::Client> make_client(const SignInScope& scope, std::string_view failure_text) {
  auto client = http::Client::create(core::https_options(core::config_of(scope.app)));
  if (!client) return fail_with(failure_text);
  return std::move(*client);
}

// Adds the lifetime to the wall clock and keeps the fraction: 1.5 seconds after the epoch plus 60
// gives second 61 and 500,000,000 nanoseconds.
std::string expires_at(const platform::Clock& clock, std::int64_t lifetime_seconds) {
  std::int64_t now_ns = clock.wall_ns();
  std::int64_t seconds = now_ns / 1'000'000'000;
  std::int64_t nanos = now_ns % 1'000'000'000;
  // Division truncates toward zero, so a time before the epoch leaves a negative remainder. For -1
  // ns the pair 0 and -1 becomes -1 second and 999,999,999 ns, which fits the unsigned nanosecond
  // argument.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    seconds -= 1;
  }
  return format_rfc3339(seconds + lifetime_seconds, static_cast<std::uint32_t>(nanos));
}

}  // namespace

// Carries the access token, its expiry and the account key. The refresh token is not part of this
// object; it goes to the vault.
Json NativeToken::to_json() const {
  Json json = Json::object();
  json["accessToken"] = access_token;
  json["expiresAt"] = expires_at;
  json["accountKey"] = account_key;
  return json;
}

Result<void> open_in_browser(platform::App& app, const std::string& url, std::string_view failure_text) {
  // Bounded, and a hand-off that comes too late never runs: no browser
  // opens after the sign-in has answered that it could not open one.
  auto opened = platform::call_on_main_thread_for(app, kBrowserHandOff,
                                                  [&app, url] { return app.desktop().open_in_browser(url); });
  // The outer result is empty when the main thread did not run the call in time, the inner one
  // when the desktop could not open the browser. Callers get the same sentence for both.
  if (!opened || !*opened) return fail_with(failure_text);
  return {};
}

// The verifier and state live only in this call. The state ties the callback to this attempt, and
// the verifier lets the provider tie the code exchange to the browser request, so two attempts
// cannot use each other's codes.
Result<NativeToken> sign_in(const SignInScope& scope, const core::NativeOidcConfig& config,
                            const std::optional<std::string>& login_hint) {
  TRY(check_session(scope.generation));
  url::Url authority = TRY(validated_authority(core::config_of(scope.app), config));
  std::string authority_text = authority.href();

  // Bound before the URL is built, because the redirect URI contains the port, and before the
  // browser opens, so the port is already listening when the redirect arrives.
  auto listener = TRY(bind_loopback_listener(kNoCallback));
  std::string redirect_uri = redirect_uri_for(listener.port);
  std::string verifier = random_urlsafe(64);
  std::string state = random_urlsafe(32);

  url::Url authorize = TRY(authorize_endpoint(authority_text));
  authorize.append_query_pair("client_id", config.client_id);
  authorize.append_query_pair("response_type", "code");
  authorize.append_query_pair("redirect_uri", redirect_uri);
  authorize.append_query_pair("response_mode", "query");
  authorize.append_query_pair("scope", oidc_scopes(config.scope));
  authorize.append_query_pair("state", state);
  // Only the hash of the verifier passes through the browser; the verifier itself is sent later,
  // straight to the token endpoint.
  authorize.append_query_pair("code_challenge", pkce_challenge(verifier));
  authorize.append_query_pair("code_challenge_method", "S256");
  // Makes the provider show its account chooser even when the browser already has a signed-in
  // session.
  authorize.append_query_pair("prompt", "select_account");
  // An unsuitable hint is left out without an error, since it only prefills the provider's page.
  if (login_hint && sign_in_hint_allowed(*login_hint)) authorize.append_query_pair("login_hint", *login_hint);

  TRY(open_in_browser(scope.app, authorize.href(), kNoBrowser));
  // The socket moves into the wait and closes with it, so the port is released before the code is
  // exchanged.
  std::string code = TRY(await_current_callback(std::move(listener.socket), state, callback_wait(scope)));
  return exchange_code(scope, config, authority_text, code, verifier, redirect_uri);
}

// The redirect URI must be the same text that went into the authorize request, as the provider
// compares the two. It is therefore passed in, not built again.
Result<NativeToken> exchange_code(const SignInScope& scope, const core::NativeOidcConfig& config,
                                  const std::string& authority, const std::string& code, const std::string& verifier,
                                  const std::string& redirect_uri) {
  TRY(check_session(scope.generation));
  http::Client client = TRY(make_client(scope, kNoClient));
  url::Url endpoint = TRY(token_endpoint(authority));
  auto response = post_form(client, endpoint.href(),
                            {{"client_id", config.client_id},
                             {"scope", oidc_scopes(config.scope)},
                             {"code", code},
                             {"redirect_uri", redirect_uri},
                             {"grant_type", "authorization_code"},
                             {"code_verifier", verifier}},
                            kTokenResponseLimit);
  if (!response) return fail_with(kProviderUnreachable);
  if (!response->ok()) return fail_with(kExchangeRejected);
  auto tokens = token_response_of(*response);
  if (!tokens) return fail_with(kInvalidSignInResponse);
  // Required here because a first sign-in has no earlier token to fall back on. A refresh may go
  // without one, so this check stays out of finish_token.
  if (!tokens->refresh_token) return fail_with(kNotRenewable);
  return finish_token(scope, config, *tokens);
}

// Checks every value before touching the vault, so an answer with a bad lifetime does not replace
// the saved refresh token. The session is checked before the write and once more after it, because
// a sign-out can happen while the vault is busy.
Result<NativeToken> finish_token(const SignInScope& scope, const core::NativeOidcConfig& config,
                                 const TokenResponse& response) {
  TRY(check_session(scope.generation));
  if (response.access_token.empty() || response.access_token.size() > kMaxTokenText)
    return fail_with(kInvalidAccessToken);
  if (response.expires_in < kMinLifetime || response.expires_in > kMaxLifetime) return fail_with(kInvalidLifetime);
  // An absent refresh token leaves the vault entry as it is, which is how a refresh without
  // rotation keeps working. One that is present but empty is an error, not the same as absent.
  if (response.refresh_token) {
    const std::string& refresh = *response.refresh_token;
    if (refresh.empty() || refresh.size() > kMaxTokenText) return fail_with(kInvalidRefreshToken);
    auto entry = TRY(account_storage::credential(scope.app, config, scope.credential_namespace));
    if (!entry.set(refresh)) return fail_with(kNotSaved);
  }
  if (!account_storage::oidc_session::is_current(scope.generation)) {
    // A sign-out landed while this ran: take back what may have been saved.
    auto entry = account_storage::credential(scope.app, config, scope.credential_namespace);
    // Without the entry nothing can be taken back, so the caller is told that the sign-in may
    // still be stored instead of only that the session changed.
    if (!entry) return fail_with(kNotCleared);
    auto removed = entry->remove();
    // NoEntry counts as success, since the sign-out may already have deleted the item. The result
    // is still an error, so the new access token is not handed out.
    if (removed || removed.error().kind == StoreFailure::NoEntry) return fail_with(kSessionChanged);
    return fail_with(kNotCleared);
  }
  return NativeToken{response.access_token, expires_at(scope.app.clock(), response.expires_in),
                     account_storage::oidc_account_key(config)};
}

// Takes the saved refresh token from the vault and trades it for a new access token. Network
// trouble and unclear answers leave the saved token in place for another try; only an answer that
// requires_sign_in accepts removes it.
Result<NativeToken> refresh_token(const SignInScope& scope, const core::NativeOidcConfig& config) {
  url::Url authority = TRY(validated_authority(core::config_of(scope.app), config));
  auto entry = TRY(account_storage::credential(scope.app, config, scope.credential_namespace));
  auto saved = TRY(account_storage::read_account(entry));
  if (!saved) return fail_with(kNothingSaved);
  http::Client client = TRY(make_client(scope, kNoClient));
  url::Url endpoint = TRY(token_endpoint(authority.href()));
  auto response = post_form(client, endpoint.href(),
                            {{"client_id", config.client_id},
                             {"scope", oidc_scopes(config.scope)},
                             {"refresh_token", *saved},
                             {"grant_type", "refresh_token"}},
                            kTokenResponseLimit);
  if (!response) return fail_with(kProviderUnreachable);
  // Comes before the branch that can delete the vault entry, so a late answer to an old refresh
  // does not remove what a newer session has saved.
  TRY(check_session(scope.generation));
  if (!response->ok()) {
    // Only status 400 is examined as a possible refusal of the token. Others, such as 401 or 503,
    // are reported as the provider being unavailable and the saved sign-in is kept.
    if (response->status != 400) return fail_with(kProviderUnavailable);
    // Stays null when the body is incomplete or is not JSON. `error` is then a null pointer, as it
    // is for an object without that member, and requires_sign_in has to decide on that.
    Json body = nullptr;
    if (response->body_status == http::BodyStatus::Complete) {
      if (auto parsed = parse_json(response->body)) body = std::move(*parsed);
    }
    const Json* error = nullptr;
    if (body.is_object()) {
      auto member = body.find("error");
      if (member != body.end()) error = &*member;
    }
    if (!requires_sign_in(error)) return fail_with(kProviderUnavailable);
    // The provider declared the saved sign-in dead.
    if (!entry.remove()) return fail_with(account_storage::kStorageUnavailable);
    return fail_with(kExpired);
  }
  auto tokens = token_response_of(*response);
  if (!tokens) return fail_with(kInvalidRefreshResponse);
  // When the provider rotated the refresh token, finish_token overwrites the old one; otherwise
  // the old one stays saved.
  return finish_token(scope, config, *tokens);
}

// Can be repeated: signing out with nothing saved succeeds. Any other removal failure is reported,
// because the token may still be in the vault. No session generation is involved here.
Result<void> sign_out_item(platform::App& app, const core::NativeOidcConfig& config,
                           const std::string& credential_namespace) {
  auto entry = TRY(account_storage::credential(app, config, credential_namespace));
  auto removed = entry.remove();
  if (removed || removed.error().kind == StoreFailure::NoEntry) return {};
  return fail_with(kNotCleared);
}

// Has the user authenticate again and returns the ID token as proof. The caller's nonce goes into
// the authorize request and is handed to pairing_id_token with the answer, so the proof belongs to
// this challenge. The vault is not touched, and the saved sign-in stays as it was.
Result<std::string> pairing_reauthenticate(const SignInScope& scope, const core::NativeOidcConfig& config,
                                           const std::string& nonce, const std::optional<std::string>& login_hint) {
  TRY(check_session(scope.generation));
  // Works on a copy so that the narrower scope applies to this round trip alone and the caller's
  // configuration is unchanged.
  core::NativeOidcConfig pairing = config;
  pairing.scope = std::string(kPairingScope);
  url::Url authority = TRY(validated_authority(core::config_of(scope.app), pairing));
  std::string authority_text = authority.href();

  auto listener = TRY(bind_loopback_listener(kPairingNoCallback));
  std::string redirect_uri = redirect_uri_for(listener.port);
  std::string verifier = random_urlsafe(64);
  std::string state = random_urlsafe(32);
  // Refused before the browser opens, so a bad challenge costs the user no login. The listener
  // bound above closes on this return.
  if (!valid_pairing_nonce(nonce)) return fail_with(kPairingBadNonce);

  url::Url authorize = TRY(authorize_endpoint(authority_text));
  authorize.append_query_pair("client_id", pairing.client_id);
  authorize.append_query_pair("response_type", "code");
  authorize.append_query_pair("redirect_uri", redirect_uri);
  authorize.append_query_pair("response_mode", "query");
  authorize.append_query_pair("scope", kPairingScope);
  authorize.append_query_pair("state", state);
  authorize.append_query_pair("nonce", nonce);
  authorize.append_query_pair("code_challenge", pkce_challenge(verifier));
  authorize.append_query_pair("code_challenge_method", "S256");
  // Together with a max_age of 0 this asks for a real login, where an existing browser session
  // would otherwise be enough.
  authorize.append_query_pair("prompt", "login");
  authorize.append_query_pair("max_age", "0");
  authorize.append_query_pair("claims", kPairingClaims);
  // Uses its own rule for hints, separate from the one in sign_in; a hint that fails it is dropped
  // without an error.
  if (login_hint && pairing_hint_allowed(*login_hint)) authorize.append_query_pair("login_hint", *login_hint);

  TRY(open_in_browser(scope.app, authorize.href(), kPairingNoBrowser));
  std::string code = TRY(await_current_callback(std::move(listener.socket), state, callback_wait(scope)));
  // The user may have spent minutes in the browser, so the session is checked again before the
  // code is spent.
  TRY(check_session(scope.generation));

  http::Client client = TRY(make_client(scope, kPairingNoClient));
  url::Url endpoint = TRY(token_endpoint(authority_text));
  auto response = post_form(client, endpoint.href(),
                            {{"client_id", pairing.client_id},
                             {"scope", std::string(kPairingScope)},
                             {"code", code},
                             {"redirect_uri", redirect_uri},
                             {"grant_type", "authorization_code"},
                             {"code_verifier", verifier}},
                            kPairingResponseLimit);
  if (!response) return fail_with(kPairingUnreachable);
  TRY(check_session(scope.generation));
  // The three body checks give each failure its own sentence: nothing read or a refusal, a read
  // that broke off, and an answer above the 64 KiB limit. Past them the body is ready for
  // pairing_id_token.
  if (!response->ok() || response->body_status == http::BodyStatus::NotRead) return fail_with(kPairingIncomplete);
  if (response->body_status == http::BodyStatus::ReadFailed) return fail_with(kPairingUnreadable);
  if (response->body_status == http::BodyStatus::TooLarge) return fail_with(kInvalidVerificationProof);
  std::string id_token = TRY(pairing_id_token(response->body, nonce));
  // A last check after parsing, so a proof obtained for a session that has since changed is not
  // returned.
  TRY(check_session(scope.generation));
  return id_token;
}

}  // namespace rilo::native_sign_in
