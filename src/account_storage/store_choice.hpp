#pragma once
// Which credential store the application uses.
//
// The assembly registers the platform's store (the Secret Service on Linux,
// the Keychain on macOS) as the CredentialStoreChoice state. An entry point
// or a test replaces it before the host starts:
//
//   auto definition = assemble_application(config);
//   account_storage::use_credential_store(definition, std::make_shared<MemoryCredentialStore>());
//
// rilo-headless does that for --credentials memory (its default) and
// --credentials secret-service. An App with no choice at all (a test double
// that registered none) has no store: every entry fails to open, so such a
// test never reaches a real keyring by accident.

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

// Makes store the definition's choice, replacing any earlier one.
void use_credential_store(platform::AppDefinition& definition, std::shared_ptr<CredentialStore> store);

// The chosen store; nullptr when the App has no choice. Any thread.
std::shared_ptr<CredentialStore> credential_store(const platform::App& app);

}  // namespace rilo::account_storage
