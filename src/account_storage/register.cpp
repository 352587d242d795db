// The account storage gate's start-up addition: a build whose identifier has
// no approved credential namespace does not start (the sandbox build is let
// through and then fails every storage operation instead).
#include "account_storage/account_storage.hpp"
#include "main/config.hpp"
#include "main/registrations.hpp"

namespace rilo {

Result<void> check_credential_namespace(App& app) {
  if (app.config().is_sandbox()) return {};
  TRY_VOID(account_storage::oidc_keyring_service(app.config()));
  return {};
}

}  // namespace rilo
