/*
 * Sorts a refresh failure by its text alone: exact matches first, then a case-sensitive search for
 * "storage" or "vault", then the default. Rewording a failure message elsewhere can therefore
 * change its category.
 */
#include "native_sign_in/refresh_error.hpp"

#include <string>

namespace rilo::native_sign_in {

core::BrokerError classify_refresh_failure(std::string_view text) {
  if (text == kInvalidRefreshResponse || text == kProviderUnreachable || text == kProviderUnavailable)
    return core::BrokerError::api("AUTH_NETWORK_UNAVAILABLE", 503,
                                  "Microsoft sign-in is temporarily unavailable. Try again.", std::nullopt);
  if (text.find("storage") != std::string_view::npos || text.find("vault") != std::string_view::npos)
    return core::BrokerError::storage(std::string(text));
  return core::BrokerError::local("SIGN_IN_NEEDS_VERIFICATION", std::string(text));
}

}  // namespace rilo::native_sign_in
