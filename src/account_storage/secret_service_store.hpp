#pragma once
// The credential store on the freedesktop Secret Service (gnome-keyring,
// KeePassXC, ...) through libsecret, on the session bus.
//
// Items: one schema, kSecretSchemaName, with two string attributes,
// "service" and "account"; the secret is stored as "text/plain" UTF-8.
// Lookups match on the two attributes alone, whatever schema an item was
// made with, so an item written by another tool (secret-tool store service
// ... account ...) is the same item to the program; a set replaces the
// secret of every unlocked item that matches, and creates one in the default
// collection ("default" alias, the login keyring) when none does.
//
// Outcomes:
//   NoEntry          no item matches and the default collection is unlocked
//                    (or there is none, for get and remove).
//   NoStorageAccess  the bus or the service cannot be reached (none running,
//                    none that can be started), there is no default
//                    collection to create an item in, or a matching item or
//                    the default collection is locked. The program never
//                    asks the service to unlock anything, so no call waits on
//                    an unlock prompt; a locked store is reported, never read
//                    as "nothing saved".
//   PlatformFailure  any other error from the service, or a stored secret
//                    that is not UTF-8 text.
//
// Calls are serialised inside one store object; each is a few D-Bus round
// trips bounded by D-Bus's own reply time-out. Never call it on the main
// thread.

#include <mutex>

#include "account_storage/credential_store.hpp"

namespace rilo::account_storage {

inline constexpr const char* kSecretSchemaName = "rilo.desktop.Credential";

class SecretServiceStore final : public CredentialStore {
 public:
  StoreResult<std::string> get(std::string_view service, std::string_view account) override;
  StoreResult<void> set(std::string_view service, std::string_view account, std::string_view secret) override;
  StoreResult<void> remove(std::string_view service, std::string_view account) override;

 private:
  std::mutex mutex_;
};

}  // namespace rilo::account_storage
