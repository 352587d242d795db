#pragma once
// The blocking half of the workforce commands: builds the API client and the
// vault for one invocation and runs one Broker operation with them.

#include <functional>

#include "common/result.hpp"
#include "platform/app.hpp"
#include "workforce_broker/broker.hpp"

namespace rilo::workforce_broker {

using Operation = std::function<BrokerResult<Json>(Broker&, Api&, Vault&, const Now&)>;

// Runs on the calling task-pool worker. A task that does not complete yields
// "SECURE_STORAGE_UNAVAILABLE" with "Secure sign-in storage is unavailable.".
BrokerResult<Json> run_blocking(platform::App& app, Broker& broker, Expected<std::string, core::BrokerError> origin,
                                const Operation& operation);

}  // namespace rilo::workforce_broker
