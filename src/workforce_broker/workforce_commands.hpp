#pragma once
// One operation of the workforce commands: what a command does with the
// Broker, given the API client and the vault built for its invocation.

#include <functional>

#include "workforce_broker/broker.hpp"

namespace rilo::workforce_broker {

using Operation = std::function<BrokerResult<Json>(Broker&, Api&, Vault&, const Now&)>;

}  // namespace rilo::workforce_broker
