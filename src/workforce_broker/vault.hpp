#pragma once
// The one saved secret of the workforce sign-in: the session's current
// refresh token. Every change is a compare-and-swap so that other windows and
// other copies of the program that share the item are noticed rather than
// overwritten. KeychainVault keeps it in the credential store under the
// "account-session.lock" file; tests use an in-memory one.
//
// Errors are plain texts. "ACCOUNT_SESSION_CHANGED" is a code word: someone
// else rotated, replaced or removed the session. A failed write leaves the
// item as it was.

#include <optional>
#include <string>

#include "common/result.hpp"

namespace rilo::workforce_broker {

class Vault {
 public:
  virtual ~Vault() = default;
  // The saved secret, or nullopt when nothing is saved.
  virtual Result<std::optional<std::string>> read() = 0;
  // Saves the secret, replacing whatever was saved.
  virtual Result<void> save(const std::string& secret) = 0;
  // Replaces current with next. Succeeds (true) without writing when next is
  // already saved; "ACCOUNT_SESSION_CHANGED" when nothing or a third secret
  // is saved.
  virtual Result<bool> rotate(const std::string& current, const std::string& next) = 0;
  // Removes the item when it holds current (or second, when given). true when
  // the item is gone or was never there; false when it holds some other
  // secret, which stays.
  virtual Result<bool> clear_current(const std::string& current, const std::optional<std::string>& second) = 0;
};

// 43 characters from A-Z, a-z, 0-9, "-" and "_": the form of a refresh token
// and of a verifier.
bool valid_session_secret(std::string_view text);

}  // namespace rilo::workforce_broker
