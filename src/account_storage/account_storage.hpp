#pragma once
// The account storage gate: the credential namespace, the account key, the
// credential-store entries the sign-in code uses, and the step that moves
// storage work off the command thread.
//
// Every function returns its value or the exact sentence the calling command
// hands on to the web client (or maps into a BrokerError). Everything here
// except oidc_keyring_service and oidc_account_key blocks and belongs on a
// task-pool worker.
//
// The lock files live in lock_files.hpp, the sign-in session lock and the
// session generation in oidc_session.hpp.

#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "account_storage/credential_store.hpp"
#include "common/result.hpp"
#include "common/task_pool.hpp"
#include "core/broker_error.hpp"
#include "core/config.hpp"
#include "core/oidc_config.hpp"
#include "platform/app.hpp"

namespace rilo::account_storage {

inline constexpr std::string_view kNoApprovedNamespace = "This Rilo bundle has no approved credential namespace.";
inline constexpr std::string_view kStorageUnavailable = "Secure sign-in storage is unavailable.";
inline constexpr std::string_view kStorageBusy = "Secure sign-in storage is busy. Try again shortly.";
inline constexpr std::string_view kVaultUnavailable = "The operating system secure credential vault is unavailable.";
using core::kSessionChanged;

// Accounts of the items other than the native refresh tokens.
inline constexpr std::string_view kWorkforceSessionAccount = "rilo-workforce-session-v1";
inline constexpr std::string_view kSelectedAccountAccount = "rilo-selected-account-v1";
inline constexpr std::string_view kWorkspaceKeyAccount = "rilo-workspace-cache-key-v1";

// The credential namespace of an application identifier: the production
// identifier and its ".qualification" and ".kolvan-reviewer" forms map to
// themselves followed by ".oidc" (exact, byte-for-byte comparison); every
// other identifier, the ".sandbox" build included, has none.
Result<std::string> oidc_keyring_service(std::string_view identifier, std::string_view production_identifier);
Result<std::string> oidc_keyring_service(const core::Config& config);

// 64 lower-case hexadecimal digits of SHA-256 over authority, NUL, clientId,
// NUL, scope, exactly as the web client sent them.
std::string oidc_account_key(const core::NativeOidcConfig& config);

// The entry (namespace, account) in the application's store, or
// failure_message when it cannot be opened. Does not check the namespace:
// resolve it with oidc_keyring_service first.
Result<CredentialEntry> open_credential(const platform::App& app, std::string credential_namespace, std::string account,
                                        std::string_view failure_message);

// The native refresh token's entry (namespace, account key), or
// "The operating system secure credential vault is unavailable.".
Result<CredentialEntry> credential(const platform::App& app, const core::NativeOidcConfig& config,
                                   const std::string& credential_namespace);

// The workforce session's entry (namespace, "rilo-workforce-session-v1"):
// the namespace error, or "Secure sign-in storage is unavailable.".
Result<CredentialEntry> account_credential(const platform::App& app);

// The saved secret; nullopt when nothing is saved (NoEntry); "Secure
// sign-in storage is unavailable." for every other failure.
Result<std::optional<std::string>> read_account(const CredentialEntry& entry);

// Builds the error value E of a storage failure from its sentence: E's
// constructor from a string, or E::storage(text) (BrokerError).
template <class E>
E storage_error(std::string text) {
  if constexpr (std::constructible_from<E, std::string>)
    return E(std::move(text));
  else
    return E::storage(text);
}

// Runs one blocking task of an account-storage command and returns its
// result; a task that does not complete (it throws) yields "Secure sign-in
// storage is unavailable.". The task returns std::expected<T, E>.
//
// Asynchronous commands already run on a task-pool worker, so the task runs
// here, on that worker, never on the main thread.
template <class F>
auto run(F&& task) -> std::invoke_result_t<F> {
  using R = std::invoke_result_t<F>;
  using E = typename R::error_type;
  auto outcome = run_blocking(std::forward<F>(task));
  if (!outcome) return R(std::unexpect, storage_error<E>(std::string(kStorageUnavailable)));
  return std::move(*outcome);
}

}  // namespace rilo::account_storage
