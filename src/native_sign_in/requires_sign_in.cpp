/*
 * Compares the error value, case included, after ruling out null and non-strings.
 */
#include "native_sign_in/requires_sign_in.hpp"

namespace rilo::native_sign_in {

bool requires_sign_in(const Json* error) {
  return error != nullptr && error->is_string() && (*error == "interaction_required" || *error == "invalid_grant");
}

}  // namespace rilo::native_sign_in
