#pragma once
// The workforce session's vault in the credential store: the item
// "rilo-workforce-session-v1" of the build's credential namespace, changed
// only under "account-session.lock" so that the read-compare-write of
// rotate and clear_current is atomic against other windows, other copies of
// the program and the account-choice commands.
//
// Each operation resolves the namespace and the data folder afresh, opens the
// lock file, takes it without waiting (busy: "Secure sign-in storage is busy.
// Try again shortly.") and closes it when done. Blocking; call on task-pool
// workers. Never retries.

#include "platform/app.hpp"
#include "workforce_broker/vault.hpp"

namespace rilo::workforce_broker {

class KeychainVault final : public Vault {
 public:
  explicit KeychainVault(const platform::App& app) : app_(app) {}

  Result<std::optional<std::string>> read() override;
  Result<void> save(const std::string& secret) override;
  Result<bool> rotate(const std::string& current, const std::string& next) override;
  Result<bool> clear_current(const std::string& current, const std::optional<std::string>& second) override;

 private:
  const platform::App& app_;
};

}  // namespace rilo::workforce_broker
