/*
 * Stores, replaces and removes the session secret in the credential store, with each step done
 * under one lock file. Every method goes through under_lock, which takes the lock, looks up the
 * credential entry and runs the method's work on it. rotate and clear_current read the saved value
 * first and act only if it is one the caller knows, so a session written by another window or copy
 * of the program is left alone.
 */
#include "workforce_broker/keychain_vault.hpp"

#include "account_storage/account_storage.hpp"
#include "account_storage/lock_files.hpp"

namespace rilo::workforce_broker {
namespace {

using account_storage::CredentialEntry;

constexpr std::string_view kInvalidSecret = "Invalid account session.";

// Runs work on the session item while holding "account-session.lock".
template <class F>
auto under_lock(const platform::App& app, F&& work) -> std::invoke_result_t<F, const CredentialEntry&> {
  auto file = TRY(account_storage::credential_lock(app, account_storage::kAccountSessionLockFile));
  return account_storage::account_session::with_lock(
      std::move(file), [&]() -> std::invoke_result_t<F, const CredentialEntry&> {
        // The entry is resolved after the lock is taken and used only inside it; work must not
        // keep the reference, which ends with this call.
        CredentialEntry entry = TRY(account_storage::account_credential(app));
        return work(entry);
      });
}

Result<void> write(const CredentialEntry& entry, const std::string& secret) {
  if (!entry.set(secret)) return fail(std::string(account_storage::kStorageUnavailable));
  return {};
}

}  // namespace

Result<std::optional<std::string>> KeychainVault::read() {
  return under_lock(app_, [](const CredentialEntry& entry) { return account_storage::read_account(entry); });
}

Result<void> KeychainVault::save(const std::string& secret) {
  // Secrets are checked before the lock is taken, so an invalid one neither touches the store nor
  // competes for the lock.
  if (!valid_session_secret(secret)) return fail(std::string(kInvalidSecret));
  return under_lock(app_, [&](const CredentialEntry& entry) { return write(entry, secret); });
}

// Yields true or an error, never false. If an earlier call wrote `next` but its caller did not
// learn of it, repeating the call with the same arguments finds `next` saved and succeeds.
Result<bool> KeychainVault::rotate(const std::string& current, const std::string& next) {
  if (!valid_session_secret(next) || !valid_session_secret(current)) return fail(std::string(kInvalidSecret));
  return under_lock(app_, [&](const CredentialEntry& entry) -> Result<bool> {
    auto saved = TRY(account_storage::read_account(entry));
    if (!saved) return fail(std::string(account_storage::kSessionChanged));
    if (*saved == next) return true;  // already rotated by an earlier try
    if (*saved != current) return fail(std::string(account_storage::kSessionChanged));
    TRY(write(entry, next));
    return true;
  });
}

// True means that no secret is left in the item, also when it was empty before. False means that
// it holds a value other than `current` and `second`, which stays in place.
Result<bool> KeychainVault::clear_current(const std::string& current, const std::optional<std::string>& second) {
  return under_lock(app_, [&](const CredentialEntry& entry) -> Result<bool> {
    auto saved = TRY(account_storage::read_account(entry));
    if (!saved) return true;
    if (*saved != current && !(second && *saved == *second)) return false;
    auto removed = entry.remove();
    // An entry that is already gone counts as removed, since the wanted end state is reached.
    if (!removed && removed.error().kind != account_storage::StoreFailure::NoEntry)
      return fail(std::string(account_storage::kStorageUnavailable));
    return true;
  });
}

}  // namespace rilo::workforce_broker
