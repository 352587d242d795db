#pragma once
// Native sign-in with the identity provider: interactive sign-in through the
// system browser and a loopback callback (authorization code with PKCE),
// silent refresh, sign-out and the fresh-login proof for pairing.
//
// The refresh token lives only in the credential store, under the
// configuration's account key; the web client gets short-lived access
// tokens (NativeToken) and, for pairing, an ID token. Nothing here logs,
// and no token is ever written anywhere but the credential store.
//
// The functions below are the blocking steps; they run on a task-pool
// worker inside the storage gate (account_storage::run, the session lock
// and, except pairing, "oidc-session.lock"). The commands that wrap them
// are registered in register.cpp. Every failure is the sentence the web
// client shows.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"
#include "core/oidc_config.hpp"
#include "native_sign_in/oidc_protocol.hpp"
#include "platform/app.hpp"

namespace rilo::native_sign_in {

// The command result: {"accessToken", "expiresAt", "accountKey"} in order.
struct NativeToken {
  std::string access_token;
  std::string expires_at;  // RFC 3339, offset +00:00
  std::string account_key;
  Json to_json() const;
};

// What every step needs: the application (clock, browser, configuration,
// credential store), the credential namespace and the session generation
// captured on the command thread.
struct SignInScope {
  platform::App& app;
  std::string credential_namespace;
  std::uint64_t generation = 0;
};

Result<NativeToken> sign_in(const SignInScope& scope, const core::NativeOidcConfig& config,
                            const std::optional<std::string>& login_hint);

Result<NativeToken> exchange_code(const SignInScope& scope, const core::NativeOidcConfig& config,
                                  const std::string& authority, const std::string& code, const std::string& verifier,
                                  const std::string& redirect_uri);

// Checks the token response, saves a new refresh token (keeps the saved one
// when the response has none), undoes the save when a sign-out landed
// meanwhile, and builds the NativeToken.
Result<NativeToken> finish_token(const SignInScope& scope, const core::NativeOidcConfig& config,
                                 const TokenResponse& response);

Result<NativeToken> refresh_token(const SignInScope& scope, const core::NativeOidcConfig& config);

// Deletes the saved refresh token; nothing saved is success.
Result<void> sign_out_item(platform::App& app, const core::NativeOidcConfig& config,
                           const std::string& credential_namespace);

Result<std::string> pairing_reauthenticate(const SignInScope& scope, const core::NativeOidcConfig& config,
                                           const std::string& nonce, const std::optional<std::string>& login_hint);

// Opens the URL in the user's browser through the host's desktop services
// (on the main thread); failure_text when that cannot be done.
Result<void> open_in_browser(platform::App& app, const std::string& url, std::string_view failure_text);

}  // namespace rilo::native_sign_in
