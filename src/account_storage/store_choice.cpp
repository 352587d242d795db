#include "account_storage/store_choice.hpp"

#include "account_storage/keychain_store.hpp"
#include "account_storage/secret_service_store.hpp"

namespace rilo::account_storage {

std::shared_ptr<CredentialStore> platform_credential_store() {
#if defined(__APPLE__)
  static const std::shared_ptr<CredentialStore> store = make_keychain_store();
#else
  static const std::shared_ptr<CredentialStore> store = std::make_shared<SecretServiceStore>();
#endif
  return store;
}

void use_credential_store(platform::AppDefinition& definition, std::shared_ptr<CredentialStore> store) {
  definition.manage(std::make_shared<CredentialStoreChoice>(CredentialStoreChoice{std::move(store)}));
}

std::shared_ptr<CredentialStore> credential_store(const platform::App& app) {
  if (auto choice = app.state<CredentialStoreChoice>(); choice && choice->store) return choice->store;
  return platform_credential_store();
}

}  // namespace rilo::account_storage
