/*
 * Works out where sign-in secrets live and opens and reads their entries. The application
 * identifier gives the namespace, and a fixed name or a hash of the sign-in configuration gives
 * the account within it. Store failures are turned into fixed sentences, so callers never see the
 * underlying cause.
 */
#include "account_storage/account_storage.hpp"

#include "account_storage/store_choice.hpp"
#include "common/crypto.hpp"
#include "core/config.hpp"

namespace rilo::account_storage {

Result<std::string> oidc_keyring_service(std::string_view identifier, std::string_view production_identifier) {
  switch (core::classify_identifier(identifier, production_identifier)) {
    case core::IdentifierCase::Production:
    case core::IdentifierCase::Qualification:
    case core::IdentifierCase::KolvanReviewer:
      return std::string(identifier) + ".oidc";
    // These builds get an error and not a fallback name, so they cannot reach another build's
    // secrets.
    case core::IdentifierCase::Sandbox:
    case core::IdentifierCase::Other:
      break;
  }
  return fail(std::string(kNoApprovedNamespace));
}

Result<std::string> oidc_keyring_service(const core::Config& config) {
  return oidc_keyring_service(config.identifier(), config.setting("PRODUCTION_IDENTIFIER"));
}

std::string oidc_account_key(const core::NativeOidcConfig& config) {
  std::string text = config.authority;
  // The NUL keeps field boundaries in the hash: client "ab" with scope "c" and client "a" with
  // scope "bc" would otherwise give the same key. Changing this layout would orphan the refresh
  // tokens already saved.
  text.push_back('\0');
  text += config.client_id;
  text.push_back('\0');
  text += config.scope;
  return sha256_hex(as_bytes(text));
}

Result<CredentialEntry> open_credential(const platform::App& app, std::string credential_namespace, std::string account,
                                        std::string_view failure_message) {
  auto entry = open_entry(credential_store(app), std::move(credential_namespace), std::move(account));
  if (!entry) return fail(std::string(failure_message));
  return std::move(*entry);
}

Result<CredentialEntry> credential(const platform::App& app, const core::NativeOidcConfig& config,
                                   const std::string& credential_namespace) {
  return open_credential(app, credential_namespace, oidc_account_key(config), kVaultUnavailable);
}

Result<CredentialEntry> account_credential(const platform::App& app) {
  // The namespace is resolved first because open_credential does not check it.
  std::string credential_namespace = TRY(oidc_keyring_service(core::config_of(app)));
  return open_credential(app, std::move(credential_namespace), std::string(kWorkforceSessionAccount),
                         kStorageUnavailable);
}

Result<std::optional<std::string>> read_account(const CredentialEntry& entry) {
  auto secret = entry.get();
  if (secret) return std::optional<std::string>(std::move(*secret));
  // Only NoEntry means nothing is saved. Folding other failures into it would make a locked or
  // broken store look like a signed-out user.
  if (secret.error().kind == StoreFailure::NoEntry) return std::optional<std::string>();
  return fail(std::string(kStorageUnavailable));
}

}  // namespace rilo::account_storage
