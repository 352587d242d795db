// Not built yet: the commands answer that they are not available.
#include "main/registrations.hpp"

namespace rilo {

Result<void> register_updater(App&) { return {}; }

}  // namespace rilo
