// The account storage gate's start-up addition: a build whose identifier has
// no approved credential namespace does not start (the sandbox build is let
// through and then fails every storage operation instead).
#include "account_storage/register.hpp"

#include "account_storage/account_storage.hpp"
#include "core/config.hpp"

namespace rilo::account_storage {

Result<void> check_credential_namespace(platform::App& app) {
  if (core::config_of(app).is_sandbox()) return {};
  TRY(account_storage::oidc_keyring_service(core::config_of(app)));
  return {};
}

}  // namespace rilo::account_storage
