#pragma once
// Where this subsystem plugs into the application: its commands, added to the
// command table by the assembly.

#include "core/commands.hpp"

namespace rilo::exports {

// Sets the handlers of this subsystem's commands.
void register_commands(core::CommandTable& table);

}  // namespace rilo::exports
