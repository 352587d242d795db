#pragma once
// The identity-provider configuration the web client sends with every
// native sign-in command, checked before anything uses it, and the protocol
// endpoints and scope derived from it. Nothing here trusts the web client:
// only an "https" authority on the build's sign-in host (SIGN_IN_HOST) with
// a tenant path, a plain client identifier and a printable scope pass.
//
// Pure computation on text; any thread. Every failure is the single message
// kSignInNotConfigured.
//
//   auto authority = TRY(validated_authority(core::config_of(app), config));
//   auto url = TRY(authorize_endpoint(authority.href()));
//   url.append_query_pair("scope", oidc_scopes(config.scope));

#include <string>
#include <string_view>

#include "common/result.hpp"
#include "core/config.hpp"
#include "core/oidc_config.hpp"
#include "url/url.hpp"

namespace rilo::native_sign_in {

inline constexpr std::string_view kSignInNotConfigured = "Rilo sign-in is not configured correctly.";

// Checks, in this order: the client identifier (1 to 128 ASCII letters,
// digits or "-"), the scope (1 to 1024 bytes, no control characters), and
// the authority (an absolute "https" URL whose host is exactly
// sign_in_host, without user name, password, query or fragment, with a
// path that is more than "/" once trailing "/" are removed). Returns the
// authority with the trailing "/" removed from its path.
Result<url::Url> validated_authority(const core::NativeOidcConfig& config, std::string_view sign_in_host);
// The same with the sign-in host of the build (the setting SIGN_IN_HOST).
Result<url::Url> validated_authority(const core::Config& build, const core::NativeOidcConfig& config);

// The authority text without trailing "/", followed by
// "/oauth2/v2.0/authorize" or "/oauth2/v2.0/token", parsed as a URL.
Result<url::Url> authorize_endpoint(std::string_view authority);
Result<url::Url> token_endpoint(std::string_view authority);

// The scope words in order (split at runs of whitespace, duplicates kept),
// with "openid", "profile" and "offline_access" appended, in that order,
// where the exact word is missing; joined by single spaces.
std::string oidc_scopes(std::string_view scope);

}  // namespace rilo::native_sign_in
