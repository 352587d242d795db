/*
 * Checks two gates that sign-in URLs pass through, each fed from a table of accepted and refused
 * spellings. pinned_api_origin compares a configured base address with a fixed origin and returns
 * that origin, while a second overload takes a whole Config, where the identifier decides which
 * origin is expected. google_consent_url takes a JSON value and returns the consent page address
 * in normalised form. Both report a refusal as a local BrokerError, and the table loops compare
 * its code and sentence exactly, so rewording either one breaks these tests.
 */
#include <gtest/gtest.h>

#include "core/config.hpp"
#include "workforce_broker/broker.hpp"
#include "workforce_broker/http_api.hpp"

namespace rilo {
namespace {

using namespace core;

using namespace workforce_broker;

// Written without a trailing slash or path, because the cases append to it and an accepted result
// must equal it exactly: a base of kProduct + "/v1/" still gives back the bare origin.
const std::string kProduct = "https://api.rilo.example";

TEST(PinnedApiOrigin, ConfiguredBaseMustNameThePinnedOrigin) {
  struct Case {
    std::optional<std::string> configured;
    bool accepted;
  } cases[] = {
      {std::nullopt, true},
      {"", true},
      {kProduct, true},
      {kProduct + "/", true},
      {kProduct + "/v1", true},
      {kProduct + "/v1/", true},
      {"HTTPS://API.rilo.example:443/v1", true},
      {kProduct + "/v2", false},
      {kProduct + "/v1/auth", false},
      {kProduct + "/?x=1", false},
      {kProduct + "/?", false},
      {kProduct + "/#top", false},
      {kProduct + "/#", false},
      {"https://user@api.rilo.example/", false},
      {"https://user:pw@api.rilo.example/", false},
      {"https://api.rilo.example:8443/", false},
      {"http://api.rilo.example/", false},
      {"https://qual-api.rilo.example/", false},
      {"https://api.rilo.example.evil.example/", false},
      {"not a url", false},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> configured;
    // The view points into the string held by the table row, which outlives the call. An absent
    // row leaves the view absent as well, so it is not turned into an empty string.
    if (c.configured) configured = *c.configured;
    auto origin = pinned_api_origin(kProduct, configured);
    EXPECT_EQ(origin.has_value(), c.accepted) << c.configured.value_or("(absent)");
    if (origin) {
      EXPECT_EQ(*origin, kProduct);
    } else {
      EXPECT_EQ(origin.error(),
                BrokerError::local("AUTH_CONNECTION_UNAVAILABLE", "Sign-in connection is unavailable."));
    }
  }
  // With no pinned origin there is nothing to fall back to, so the absent base that the table
  // accepts for kProduct is refused here.
  EXPECT_FALSE(pinned_api_origin("", std::nullopt).has_value());
}

TEST(PinnedApiOrigin, ByIdentifier) {
  Config config = Config::from_build_settings();
  const std::string production = config.setting("PRODUCTION_IDENTIFIER");
  EXPECT_EQ(pinned_api_origin(config).value(), kProduct);
  // The standard base address names the product API, so a qualification
  // build has no usable origin until its base address names its own.
  config.set_identifier(production + ".qualification");
  EXPECT_FALSE(pinned_api_origin(config).has_value());
  // This setting stays in place for the loop below, so those identifiers are refused even with a
  // base address that the qualification build accepts.
  ASSERT_TRUE(config.set_setting("API_BASE_URL", "https://qual-api.rilo.example/v1").has_value());
  EXPECT_EQ(pinned_api_origin(config).value(), "https://qual-api.rilo.example");
  for (const char* other : {".kolvan-reviewer", ".sandbox", ".Qualification", ""}) {
    // The empty suffix gets an "x", giving the production identifier with one more letter and no
    // dot. Left empty, it would be the production identifier itself and would no longer test an
    // unknown one. ".Qualification" shows that the suffix is matched by case.
    config.set_identifier(production + other + (std::string(other).empty() ? "x" : ""));
    EXPECT_FALSE(pinned_api_origin(config).has_value()) << other;
  }
}

TEST(GoogleConsentUrl, OnlyTheConsentPageOfTheAccountsHost) {
  const std::string host = "accounts.google.com";
  const std::string page = "https://accounts.google.com/o/oauth2/v2/auth";
  // The address is a Json value so that rows can hold a number or null as well as strings. Dot
  // segments are resolved before the path is compared, so "v2/x/../auth" gives the plain page, but
  // "%61uth" is not decoded to "auth" and is refused. An accepted query is kept as written, even a
  // lone "?".
  struct Case {
    Json url;
    std::optional<std::string> expected;
  } cases[] = {
      {page + "?client_id=a&scope=openid%20email", page + "?client_id=a&scope=openid%20email"},
      {page, page},
      {"HTTPS://Accounts.Google.COM/o/oauth2/v2/auth?x", page + "?x"},
      {"https://accounts.google.com:443/o/oauth2/v2/auth", page},
      {page + "?", page + "?"},
      {"https://accounts.google.com:8443/o/oauth2/v2/auth", std::nullopt},
      {"http://accounts.google.com/o/oauth2/v2/auth", std::nullopt},
      {"https://evil.example/o/oauth2/v2/auth", std::nullopt},
      {"https://accounts.google.com.evil.example/o/oauth2/v2/auth", std::nullopt},
      {"https://accounts.google.com@evil.example/o/oauth2/v2/auth", std::nullopt},
      {"https://user:pw@accounts.google.com/o/oauth2/v2/auth", std::nullopt},
      {"https://accounts.google.com/o/oauth2/v2/auth/", std::nullopt},
      {"https://accounts.google.com/o/oauth2/v2/auth#frag", std::nullopt},
      {"https://accounts.google.com/o/oauth2/v2/auth#", std::nullopt},
      {"https://accounts.google.com/o/oauth2/auth", std::nullopt},
      {"https://accounts.google.com/o/oauth2/v2/x/../auth", page},
      {"https://accounts.google.com/o/oauth2/v2/%61uth", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"//accounts.google.com/o/oauth2/v2/auth", std::nullopt},
      {"", std::nullopt},
      {17, std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    auto url = google_consent_url(&c.url, host);
    // This has to be an ASSERT: the branch below dereferences c.expected, which holds a value only
    // if the two sides agree.
    ASSERT_EQ(url.has_value(), c.expected.has_value()) << c.url.dump();
    if (url) {
      EXPECT_EQ(*url, *c.expected);
    } else {
      EXPECT_EQ(url.error(), BrokerError::local("AUTH_START_INVALID", "Google sign-in could not be verified."));
    }
  }
  // A null pointer means there is no value at all, unlike the table's last row, which points to a
  // JSON null. Both are refused.
  EXPECT_FALSE(google_consent_url(nullptr, host).has_value());
}

}  // namespace
}  // namespace rilo
