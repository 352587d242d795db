#pragma once
// Which credential store the application uses.
//
// By default it is the platform's store: the Secret Service on Linux (the
// Keychain on macOS). An entry point or a test picks another one by
// registering a CredentialStoreChoice state before the host starts:
//
//   auto definition = assemble_application(config);
//   account_storage::use_credential_store(definition, std::make_shared<MemoryCredentialStore>());
//
// rilo-headless does that for --credentials memory (its default) and
// --credentials secret-service.

#include <memory>

#include "account_storage/credential_store.hpp"
#include "platform/app.hpp"

namespace rilo::account_storage {

// Shared state: the store every credential entry of this application uses.
struct CredentialStoreChoice {
  std::shared_ptr<CredentialStore> store;
};

// The platform's store, one per process.
std::shared_ptr<CredentialStore> platform_credential_store();

// Registers the choice on a definition that has none yet (the first one
// registered wins).
void use_credential_store(platform::AppDefinition& definition, std::shared_ptr<CredentialStore> store);

// The chosen store, or the platform's when nothing was chosen. Any thread.
std::shared_ptr<CredentialStore> credential_store(const platform::App& app);

}  // namespace rilo::account_storage
