#pragma once
// Shared state of the workforce sign-in: the process's one Broker, handed to
// the workforce commands by the host.

#include "workforce_broker/broker.hpp"

namespace rilo::workforce_broker {

struct WorkforceBroker {
  workforce_broker::Broker broker;
};

}  // namespace rilo::workforce_broker
