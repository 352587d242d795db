#pragma once
// Where the updater plugs into the application: its registration, run by
// the setup step after the credential-namespace check.

#include "common/result.hpp"
#include "platform/app.hpp"

namespace rilo::updater {

// A failure stops the program.
Result<void> register_updater(platform::App& app);

}  // namespace rilo::updater
