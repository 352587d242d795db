/*
 * Registers the chosen store as a definition state keyed by type, where credential_store later
 * finds it through the App.
 */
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
  auto choice = std::make_shared<CredentialStoreChoice>(CredentialStoreChoice{std::move(store)});
  const std::type_index type(typeid(CredentialStoreChoice));
  // An entry of this type is overwritten in place and the loop returns at once; manage is reached
  // only when none was registered, so replacing a store adds no second entry.
  for (auto& [registered, value] : definition.states) {
    if (registered == type) {
      value = std::move(choice);
      return;
    }
  }
  definition.manage(std::move(choice));
}

std::shared_ptr<CredentialStore> credential_store(const platform::App& app) {
  auto choice = app.state<CredentialStoreChoice>();
  return choice ? choice->store : nullptr;
}

}  // namespace rilo::account_storage
