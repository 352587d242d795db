/*
 * Decides which addresses sign-in may use: the API origin that requests are sent to and the Google
 * page that the user is sent to. Both functions parse the text first and compare the parsed parts,
 * so a lookalike prefix or embedded credentials cannot pass as the expected host. Any mismatch
 * gives one fixed error that does not say which check failed.
 */
#include "url/url.hpp"
#include "workforce_broker/broker.hpp"
#include "workforce_broker/http_api.hpp"

namespace rilo::workforce_broker {
namespace {

core::BrokerError connection_unavailable() {
  return core::BrokerError::local("AUTH_CONNECTION_UNAVAILABLE", "Sign-in connection is unavailable.");
}

}  // namespace

Expected<std::string, core::BrokerError> pinned_api_origin(std::string_view pinned,
                                                           std::optional<std::string_view> configured) {
  if (pinned.empty()) return std::unexpected(connection_unavailable());
  if (!configured || configured->empty()) return std::string(pinned);
  auto url = url::parse(*configured);
  // `pinned` must be written just as the parser writes an origin, without a trailing slash or
  // path, or nothing configured will match it.
  if (!url || url->origin() != pinned) return std::unexpected(connection_unavailable());
  if (url->includes_credentials() || url->query || url->fragment) return std::unexpected(connection_unavailable());
  std::string path = url->pathname();
  // The path is checked but not returned: a configured base ending in "/v1" gives the bare pinned
  // origin, while "/v2" is refused.
  if (path != "/" && path != "/v1" && path != "/v1/") return std::unexpected(connection_unavailable());
  return std::string(pinned);
}

BrokerResult<std::string> google_consent_url(const Json* url, std::string_view google_accounts_host) {
  auto refused = [] {
    return std::unexpected(core::BrokerError::local("AUTH_START_INVALID", "Google sign-in could not be verified."));
  };
  if (!url || !url->is_string()) return refused();
  auto parsed = url::parse(url->get<std::string>());
  // Requiring a domain keeps out IP addresses, whatever their text.
  if (!parsed || parsed->scheme != "https" || !parsed->host || parsed->host->kind != url::Host::Kind::Domain ||
      parsed->host->text != google_accounts_host || parsed->port || parsed->includes_credentials() ||
      parsed->pathname() != "/o/oauth2/v2/auth" || parsed->fragment)
    return refused();
  // Returns the address as the parser writes it, so what is opened is what was checked and not the
  // server's raw text.
  return parsed->href();
}

}  // namespace rilo::workforce_broker
