#pragma once
// How a failed native refresh reaches the web client: its plain failure text
// becomes a structured BrokerError the web client can branch on.

#include <string_view>

#include "core/broker_error.hpp"

namespace rilo::native_sign_in {

inline constexpr std::string_view kProviderUnavailable = "AUTH_PROVIDER_UNAVAILABLE";
inline constexpr std::string_view kInvalidRefreshResponse =
    "The identity provider returned an invalid refresh response.";
inline constexpr std::string_view kProviderUnreachable = "Rilo could not reach the identity provider.";

// Provider trouble → api "AUTH_NETWORK_UNAVAILABLE" (503); storage and vault
// texts → BrokerError::storage; anything else → local
// "SIGN_IN_NEEDS_VERIFICATION" with the text as its message.
core::BrokerError classify_refresh_failure(std::string_view text);

}  // namespace rilo::native_sign_in
