// Not built yet: the commands answer that they are not available.
#include "updater/register.hpp"

namespace rilo::updater {

Result<void> register_updater(platform::App&) { return {}; }

}  // namespace rilo::updater
