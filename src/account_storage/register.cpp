// Not built yet: the commands answer that they are not available.
#include "main/registrations.hpp"

namespace rilo {

Result<void> check_credential_namespace(App&) { return {}; }

}  // namespace rilo
