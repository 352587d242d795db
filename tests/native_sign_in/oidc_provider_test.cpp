// The provider configuration rules: which authority, client identifier and
// scope pass, how the authority is normalised, the two endpoints and the
// effective scope.

#include "native_sign_in/oidc_provider.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/config.hpp"

namespace rilo {
namespace {

using namespace core;
using namespace native_sign_in;

// Feeds tables of configurations to the provider functions and compares what comes back, either a
// normalised URL or the one refusal error. The first table passes the permitted host directly. The
// second test takes that host from the build settings instead, and changes it midway to show that
// the check follows the setting. The last two tests cover the steps after validation: building the
// endpoint URLs from an authority, and completing the scope string.
constexpr const char* kHost = "login.microsoftonline.com";
constexpr const char* kGuid = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

// The defaults pass validation, so a row that varies only the authority, the client identifier or
// the scope is accepted or refused because of that field alone.
NativeOidcConfig config(std::string authority, std::string client_id = kGuid, std::string scope = "User.Read") {
  return NativeOidcConfig{std::move(authority), std::move(client_id), std::move(scope)};
}

TEST(OidcProvider, ConfigurationRules) {
  struct Case {
    NativeOidcConfig config;
    const char* normalised;  // nullptr: refused
  };
  const std::string tenant = "https://login.microsoftonline.com/contoso";
  // Host and scheme are lowered but the path keeps its case, so Contoso stays Contoso. Trailing
  // slashes go, and a path that is then empty is refused. A bare ? or # is refused even with
  // nothing after it. Lengths are tested on both sides of the limit: 128 characters pass and 129
  // fail for the client identifier, 1024 and 1025 for the scope. Non-ASCII letters are refused in
  // the client identifier but pass in the scope, where control characters and bytes that are not
  // valid UTF-8 are refused.
  const Case cases[] = {
      // Authority.
      {config("https://login.microsoftonline.com"), nullptr},
      {config("https://login.microsoftonline.com/"), nullptr},
      {config("https://login.microsoftonline.com//"), nullptr},
      {config("https://login.microsoftonline.com/contoso/"), "https://login.microsoftonline.com/contoso"},
      {config("https://login.microsoftonline.com/contoso///"), "https://login.microsoftonline.com/contoso"},
      {config("HTTPS://LOGIN.MicrosoftOnline.com/Contoso"), "https://login.microsoftonline.com/Contoso"},
      {config("https://login.microsoftonline.com/a/b/"), "https://login.microsoftonline.com/a/b"},
      {config("https://login.microsoftonline.com:8443/t"), "https://login.microsoftonline.com:8443/t"},
      {config("http://login.microsoftonline.com/contoso"), nullptr},
      {config("https://login.example.com/contoso"), nullptr},
      {config("https://login.microsoftonline.com.evil.example/contoso"), nullptr},
      {config("https://user@login.microsoftonline.com/contoso"), nullptr},
      {config("https://:pw@login.microsoftonline.com/contoso"), nullptr},
      {config("https://login.microsoftonline.com/contoso?"), nullptr},
      {config("https://login.microsoftonline.com/contoso?x=1"), nullptr},
      {config("https://login.microsoftonline.com/contoso#"), nullptr},
      {config("login.microsoftonline.com/contoso"), nullptr},
      {config(""), nullptr},
      // Client identifier.
      {config(tenant, std::string(128, 'a')), "https://login.microsoftonline.com/contoso"},
      {config(tenant, std::string(129, 'a')), nullptr},
      {config(tenant, ""), nullptr},
      {config(tenant, "client_id"), nullptr},
      {config(tenant, "client.id"), nullptr},
      {config(tenant, "cli\xC3\xA9nt"), nullptr},
      // Scope.
      {config(tenant, kGuid, ""), nullptr},
      {config(tenant, kGuid, "openid\nprofile"), nullptr},
      {config(tenant, kGuid, "openid\tprofile"), nullptr},
      {config(tenant, kGuid, "openid\x7F"), nullptr},
      {config(tenant, kGuid, "openid\xC2\x85"), nullptr},
      {config(tenant, kGuid, "openid\xFF"), nullptr},
      {config(tenant, kGuid, "api://x/\xC3\xA9t\xC3\xA9 openid"), "https://login.microsoftonline.com/contoso"},
      {config(tenant, kGuid, std::string(1024, 's')), "https://login.microsoftonline.com/contoso"},
      {config(tenant, kGuid, std::string(1025, 's')), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("authority " + c.config.authority + " clientId " + c.config.client_id + " scope " + c.config.scope);
    auto result = validated_authority(c.config, kHost);
    // The streamed messages are evaluated only when the assertion fails, so href() is read only
    // from a result that has a value and error() only from one that has none. A failed ASSERT
    // leaves the whole test, and later rows do not run.
    if (!c.normalised) {
      ASSERT_FALSE(result.has_value()) << result->href();
      EXPECT_EQ(result.error(), kSignInNotConfigured);
    } else {
      ASSERT_TRUE(result.has_value()) << result.error();
      EXPECT_EQ(result->href(), c.normalised);
    }
  }
}

TEST(OidcProvider, SignInHostIsTheBuildSetting) {
  Config build = Config::from_build_settings();
  EXPECT_TRUE(validated_authority(build, config("https://login.microsoftonline.com/contoso")).has_value());
  ASSERT_TRUE(build.set_setting("SIGN_IN_HOST", "127.0.0.1").has_value());
  EXPECT_FALSE(validated_authority(build, config("https://login.microsoftonline.com/contoso")).has_value());
  auto local = validated_authority(build, config("https://127.0.0.1:9443/contoso/"));
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(local->href(), "https://127.0.0.1:9443/contoso");
}

TEST(OidcProvider, Endpoints) {
  // The second authority ends in two slashes and must give the same endpoints, so the path is
  // joined without empty segments.
  for (const char* authority :
       {"https://login.microsoftonline.com/contoso", "https://login.microsoftonline.com/contoso//"}) {
    SCOPED_TRACE(authority);
    auto authorize = authorize_endpoint(authority);
    ASSERT_TRUE(authorize.has_value());
    EXPECT_EQ(authorize->href(), "https://login.microsoftonline.com/contoso/oauth2/v2.0/authorize");
    auto token = token_endpoint(authority);
    ASSERT_TRUE(token.has_value());
    EXPECT_EQ(token->href(), "https://login.microsoftonline.com/contoso/oauth2/v2.0/token");
  }
  EXPECT_EQ(authorize_endpoint("not a url").error(), kSignInNotConfigured);
  EXPECT_EQ(token_endpoint("").error(), kSignInNotConfigured);
}

TEST(OidcProvider, ScopeCompletion) {
  struct Case {
    const char* scope;
    const char* effective;
  };
  // Given scopes keep their order, case and duplicates; whichever of openid, profile and
  // offline_access is missing is appended in that order. The comparison is case-sensitive: "OpenID
  // profile" has profile but not openid, so openid and offline_access are added. Tabs, the
  // ideographic space and the no-break space separate scopes just as a plain space does, and an
  // empty scope yields the three alone.
  const Case cases[] = {
      {"  api://rilo/access\topenid", "api://rilo/access openid profile offline_access"},
      {"offline_access openid profile", "offline_access openid profile"},
      {"User.Read", "User.Read openid profile offline_access"},
      {"", "openid profile offline_access"},
      {"OpenID profile", "OpenID profile openid offline_access"},
      {"a a  a", "a a a openid profile offline_access"},
      {"x\xE3\x80\x80y\xC2\xA0z", "x y z openid profile offline_access"},
      {"profile", "profile openid offline_access"},
  };
  for (const auto& c : cases) EXPECT_EQ(oidc_scopes(c.scope), c.effective) << c.scope;
}

}  // namespace
}  // namespace rilo
