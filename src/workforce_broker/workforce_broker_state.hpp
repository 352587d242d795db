#pragma once
// Shared state of the workforce sign-in broker.

namespace rilo {

struct WorkforceBroker {};

}  // namespace rilo
