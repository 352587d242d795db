/*
 * Provides the in-memory credential store and the factory for handles on single items. A handle
 * from open_entry forwards its get, set and remove to the store it shares, adding its own service
 * and account. In the memory store each public call holds the mutex throughout, and get, set and
 * remove consult the injected failure for their operation before they touch the map.
 */
#include "account_storage/credential_store.hpp"

namespace rilo::account_storage {

// The switch has no default, and a value outside the enumerators also ends up as "platform
// failure".
std::string_view store_failure_name(StoreFailure kind) {
  switch (kind) {
    case StoreFailure::NoEntry:
      return "no entry";
    case StoreFailure::NoStorageAccess:
      return "no storage access";
    case StoreFailure::PlatformFailure:
      break;
  }
  return "platform failure";
}

// CredentialEntry dereferences its store without a check, so null has to be refused here.
StoreResult<CredentialEntry> open_entry(std::shared_ptr<CredentialStore> store, std::string service,
                                        std::string account) {
  if (!store) return store_error(StoreFailure::PlatformFailure, "no credential store is configured");
  if (service.empty() || account.empty())
    return store_error(StoreFailure::PlatformFailure, "a credential needs a service and an account");
  return CredentialEntry(std::move(store), std::move(service), std::move(account));
}

// The caller must already hold mutex_, which is not recursive. The enum value is the array index:
// Get is 0, Set 1, Remove 2.
std::optional<StoreError> MemoryCredentialStore::injected(Operation operation) const {
  if (auto kind = failures_[static_cast<int>(operation)])
    return StoreError{*kind, "injected " + std::string(store_failure_name(*kind))};
  return std::nullopt;
}

StoreResult<std::string> MemoryCredentialStore::get(std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  if (auto e = injected(Operation::Get)) return std::unexpected(*e);
  auto it = items_.find({std::string(service), std::string(account)});
  if (it == items_.end()) return store_error(StoreFailure::NoEntry);
  return it->second;
}

StoreResult<void> MemoryCredentialStore::set(std::string_view service, std::string_view account,
                                             std::string_view secret) {
  std::lock_guard lock(mutex_);
  // Checked before the write, so an injected failure leaves the old secret in place.
  if (auto e = injected(Operation::Set)) return std::unexpected(*e);
  items_[{std::string(service), std::string(account)}] = std::string(secret);
  return {};
}

StoreResult<void> MemoryCredentialStore::remove(std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  if (auto e = injected(Operation::Remove)) return std::unexpected(*e);
  if (items_.erase({std::string(service), std::string(account)}) == 0) return store_error(StoreFailure::NoEntry);
  return {};
}

void MemoryCredentialStore::fail(Operation operation, std::optional<StoreFailure> kind) {
  std::lock_guard lock(mutex_);
  failures_[static_cast<int>(operation)] = kind;
}

std::size_t MemoryCredentialStore::size() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

}  // namespace rilo::account_storage
