#pragma once
// The credential store: where every secret the program keeps at rest lives
// (refresh tokens, the workforce session, the account choice, the workspace
// key). Never in a file, never in the web client.
//
// An item is addressed by (service, account) and holds one UTF-8 text
// secret. All of the program's items share one service, the credential
// namespace (see account_storage.hpp); the account names the item.
//
// Three outcomes of failure, and callers tell only NoEntry from the rest:
//
//   NoEntry          nothing is stored under (service, account). For get this
//                    means "nothing saved", not a failure; remove treats it
//                    as done where the caller says so.
//   NoStorageAccess  the store exists in principle but cannot be used now:
//                    no service running, no default collection, the
//                    collection or item is locked, read-only storage.
//   PlatformFailure  anything else the platform reported.
//
// A locked store never reads as NoEntry: a caller that sees NoEntry may
// safely create the item without overwriting a secret it could not see.
//
// Backends:
//   MemoryCredentialStore   in this file; for logic tests and the headless
//                           driver's default. Forgets everything at exit.
//   SecretServiceStore      secret_service_store.hpp: the freedesktop Secret
//                           Service through libsecret (Linux).
//   Keychain                keychain_store.hpp: where the macOS backend goes.
//
// Thread affinity: the calls block (D-Bus round trips, prompts on some
// platforms) and are made on task-pool workers, never on the main thread.
// Every backend is safe to call from several threads at once. A read
// followed by a write is not atomic in any store: callers serialise such
// sequences with the lock files (lock_files.hpp).
//
//   auto entry = open_entry(store, "app.id.oidc", "rilo-selected-account-v1");
//   if (!entry) return fail("Secure sign-in storage is unavailable.");
//   auto secret = entry->get();
//   if (!secret && secret.error().kind == StoreFailure::NoEntry) { /* nothing saved */ }

#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.hpp"

namespace rilo::account_storage {

enum class StoreFailure { NoEntry, NoStorageAccess, PlatformFailure };

// "no entry", "no storage access" or "platform failure".
std::string_view store_failure_name(StoreFailure kind);

struct StoreError {
  StoreFailure kind = StoreFailure::PlatformFailure;
  // The platform's own description, for diagnostics and tests. Never holds a
  // secret; never shown to the web client (callers use their own sentences).
  std::string detail;
};

template <class T>
using StoreResult = Expected<T, StoreError>;

inline std::unexpected<StoreError> store_error(StoreFailure kind, std::string detail = {}) {
  return std::unexpected(StoreError{kind, std::move(detail)});
}

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // The secret, or NoEntry when nothing is stored there.
  virtual StoreResult<std::string> get(std::string_view service, std::string_view account) = 0;
  // Creates the item, or replaces its secret when it exists.
  virtual StoreResult<void> set(std::string_view service, std::string_view account, std::string_view secret) = 0;
  // Deletes the item; NoEntry when there was none.
  virtual StoreResult<void> remove(std::string_view service, std::string_view account) = 0;
};

// A handle on one item: the store plus its address. Cheap to copy; holds no
// secret. Made by open_entry.
class CredentialEntry {
 public:
  const std::string& service() const { return service_; }
  const std::string& account() const { return account_; }

  StoreResult<std::string> get() const { return store_->get(service_, account_); }
  StoreResult<void> set(std::string_view secret) const { return store_->set(service_, account_, secret); }
  StoreResult<void> remove() const { return store_->remove(service_, account_); }

 private:
  friend StoreResult<CredentialEntry> open_entry(std::shared_ptr<CredentialStore>, std::string, std::string);
  CredentialEntry(std::shared_ptr<CredentialStore> store, std::string service, std::string account)
      : store_(std::move(store)), service_(std::move(service)), account_(std::move(account)) {}

  std::shared_ptr<CredentialStore> store_;
  std::string service_;
  std::string account_;
};

// Makes the handle. Fails only when there is no store to talk to (null), or
// the address is unusable (an empty service or account): PlatformFailure.
StoreResult<CredentialEntry> open_entry(std::shared_ptr<CredentialStore> store, std::string service,
                                        std::string account);

// Items kept in this process's memory. Thread-safe.
//
// Test seam: fail(operation, kind) makes every later call of that operation
// fail with the given outcome (a locked or read-only store, a broken
// service), until cleared with std::nullopt.
class MemoryCredentialStore final : public CredentialStore {
 public:
  enum class Operation { Get, Set, Remove };

  StoreResult<std::string> get(std::string_view service, std::string_view account) override;
  StoreResult<void> set(std::string_view service, std::string_view account, std::string_view secret) override;
  StoreResult<void> remove(std::string_view service, std::string_view account) override;

  void fail(Operation operation, std::optional<StoreFailure> kind);
  // Number of items held.
  std::size_t size() const;

 private:
  std::optional<StoreError> injected(Operation operation) const;

  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> items_;
  std::optional<StoreFailure> failures_[3];
};

}  // namespace rilo::account_storage
