#pragma once
// The identity-provider configuration as a command argument: an object
// {"authority", "clientId", "scope"} (each a string, none given twice) or an
// array of exactly three strings in that order. Any other form is the
// argument error that answers the call.

#include <string_view>

#include "core/commands.hpp"
#include "core/oidc_config.hpp"

namespace rilo::native_sign_in {

core::Arg<core::NativeOidcConfig> oidc_config_arg(core::CallContext& call, std::string_view key);

}  // namespace rilo::native_sign_in
