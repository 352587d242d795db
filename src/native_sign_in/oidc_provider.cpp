/*
 * Checks the configuration and derives the endpoint URLs and the scope text from it.
 * validated_authority has to come first: authorize_endpoint and token_endpoint parse the text they
 * are given but do not look at its scheme or host again. Callers pass them the href of the URL it
 * returned.
 */
#include "native_sign_in/oidc_provider.hpp"

#include <algorithm>
#include <vector>

#include "common/utf8.hpp"
#include "core/config.hpp"
#include "url/encoding.hpp"

namespace rilo::native_sign_in {
namespace {

auto not_configured() { return fail(std::string(kSignInNotConfigured)); }

bool valid_client_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return url::is_ascii_alphanumeric(static_cast<unsigned char>(c)) || c == '-'; });
}

// Well-formed UTF-8 without C0 or C1 controls or DEL.
bool printable_text(std::string_view text) {
  // Decoding is strict here, so malformed UTF-8 fails, whereas oidc_scopes decodes leniently and
  // relies on this check having run.
  auto decoded = decode_utf8(text);
  return decoded && std::none_of(decoded->begin(), decoded->end(), is_control_character);
}

bool valid_scope(std::string_view scope) { return !scope.empty() && scope.size() <= 1024 && printable_text(scope); }

// Text made up only of slashes comes back empty; "/tenant//" becomes "/tenant".
std::string without_trailing_slashes(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0 && text[end - 1] == '/') --end;
  return std::string(text.substr(0, end));
}

// The suffix starts with "/", so trailing slashes go first: "/tenant/" gives
// "/tenant/oauth2/v2.0/token" without a double slash. The suffix is joined as plain text, so an
// authority with a query or fragment would swallow it.
Result<url::Url> endpoint(std::string_view authority, std::string_view suffix) {
  auto url = url::parse(without_trailing_slashes(authority) + std::string(suffix));
  if (!url) return not_configured();
  return std::move(*url);
}

}  // namespace

Result<url::Url> validated_authority(const core::NativeOidcConfig& config, std::string_view sign_in_host) {
  if (!valid_client_id(config.client_id)) return not_configured();
  if (!valid_scope(config.scope)) return not_configured();
  auto authority = url::parse(config.authority);
  if (!authority) return not_configured();
  if (authority->scheme != "https") return not_configured();
  // The host must match in full; a subdomain of sign_in_host is refused.
  if (!authority->host || authority->host->text != sign_in_host) return not_configured();
  if (!authority->username.empty() || !authority->password.empty() || authority->query || authority->fragment)
    return not_configured();
  // A path of "/" trims to nothing. The length test below accepts neither an empty path nor a lone
  // "/", so both forms are refused, while "/tenant//" passes as "/tenant".
  authority->set_pathname(without_trailing_slashes(authority->pathname()));
  // Without a tenant segment the endpoints would not name a tenant.
  if (authority->pathname().size() <= 1) return not_configured();
  return std::move(*authority);
}

Result<url::Url> validated_authority(const core::Config& build, const core::NativeOidcConfig& config) {
  return validated_authority(config, build.setting("SIGN_IN_HOST"));
}

Result<url::Url> authorize_endpoint(std::string_view authority) {
  return endpoint(authority, "/oauth2/v2.0/authorize");
}

Result<url::Url> token_endpoint(std::string_view authority) { return endpoint(authority, "/oauth2/v2.0/token"); }

// For example, "api.read  openid openid" becomes "api.read openid openid profile offline_access".
std::string oidc_scopes(std::string_view scope) {
  std::vector<std::string> words;
  std::string word;
  for (char32_t c : decode_utf8_lossy(scope)) {
    if (is_unicode_white_space(c)) {
      if (!word.empty()) words.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it is cleared before the next word is
      // collected.
      word.clear();
    } else {
      append_utf8(word, c);
    }
  }
  // The last word has no whitespace after it to trigger the push in the loop.
  if (!word.empty()) words.push_back(std::move(word));
  for (const char* required : {"openid", "profile", "offline_access"})
    if (std::find(words.begin(), words.end(), required) == words.end()) words.emplace_back(required);
  std::string joined;
  for (const auto& w : words) {
    if (!joined.empty()) joined += ' ';
    joined += w;
  }
  return joined;
}

}  // namespace rilo::native_sign_in
