/*
 * True only for the exact strings "interaction_required" and "invalid_grant"; null or non-string
 * values give false.
 */
#include "account_choice/requires_sign_in.hpp"

namespace rilo::account_choice {

bool requires_sign_in(const Json* error) {
  return error != nullptr && error->is_string() &&
         (*error == "interaction_required" || *error == "invalid_grant");
}

}  // namespace rilo::account_choice
