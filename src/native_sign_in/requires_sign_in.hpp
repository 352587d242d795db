#pragma once
// When an identity provider's error answer means the saved sign-in is dead
// and the user must sign in again.

#include "common/json.hpp"

namespace rilo::native_sign_in {

// True exactly when the `error` member of a provider's error body is the
// string "interaction_required" or "invalid_grant"; false for any other
// value and when the member is missing (error == nullptr).
bool requires_sign_in(const Json* error);

}  // namespace rilo::native_sign_in
