#pragma once
// The identity-provider configuration that the web client passes to the
// native sign-in and account-choice commands.

#include <string>

namespace rilo::core {

struct NativeOidcConfig {
  std::string authority;
  std::string client_id;
  std::string scope;
};

}  // namespace rilo::core
