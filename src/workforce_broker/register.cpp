// Not built yet: the commands answer that they are not available.
#include "main/registrations.hpp"

namespace rilo {

void register_workforce_commands(CommandTable&) {}

}  // namespace rilo
