// Placeholder until the URL parser is in the tree: every address fails the
// checks, so nothing unchecked is ever used.
#include "main/config.hpp"
#include "workforce_broker/broker.hpp"
#include "workforce_broker/http_api.hpp"

namespace rilo {

std::expected<std::string, BrokerError> pinned_api_origin(std::string_view, std::optional<std::string_view>) {
  return std::unexpected(BrokerError::local("AUTH_CONNECTION_UNAVAILABLE", "Sign-in connection is unavailable."));
}

std::expected<std::string, BrokerError> pinned_api_origin(const Config& config) {
  return pinned_api_origin(config.api_origin(), std::nullopt);
}

BrokerResult<std::string> google_consent_url(const Json*, std::string_view) {
  return std::unexpected(BrokerError::local("AUTH_START_INVALID", "Google sign-in could not be verified."));
}

ApiTransportFactory https_transport(const Config&) {
  return [] { return Result<std::unique_ptr<ApiTransport>>(fail("no HTTPS client")); };
}

}  // namespace rilo
