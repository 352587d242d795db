// Placeholder until the URL parser is in the tree: only a base address that
// is exactly the pinned origin is accepted, and no consent address is.
#include "main/config.hpp"
#include "workforce_broker/broker.hpp"
#include "workforce_broker/http_api.hpp"

namespace rilo {

std::expected<std::string, BrokerError> pinned_api_origin(std::string_view pinned,
                                                          std::optional<std::string_view> configured) {
  if (pinned.empty() || (configured && !configured->empty() && *configured != pinned))
    return std::unexpected(BrokerError::local("AUTH_CONNECTION_UNAVAILABLE", "Sign-in connection is unavailable."));
  return std::string(pinned);
}

std::expected<std::string, BrokerError> pinned_api_origin(const Config& config) {
  std::string configured = config.setting("API_BASE_URL");
  if (configured.empty()) configured = config.setting("API_ORIGIN");
  return pinned_api_origin(config.api_origin(), configured);
}

BrokerResult<std::string> google_consent_url(const Json*, std::string_view) {
  return std::unexpected(BrokerError::local("AUTH_START_INVALID", "Google sign-in could not be verified."));
}

}  // namespace rilo
