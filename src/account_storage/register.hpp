#pragma once
// Where the account storage plugs into the application: the start-up check
// of the credential namespace.

#include "common/result.hpp"
#include "platform/app.hpp"

namespace rilo::account_storage {

// Run by the setup step after the main window exists: a build whose
// identifier has no approved credential namespace stops here (the sandbox
// build is not checked). A failure stops the program.
Result<void> check_credential_namespace(platform::App& app);

}  // namespace rilo::account_storage
