// The native sign-in commands: "oidc_sign_in", "oidc_pairing_reauthenticate",
// "oidc_refresh" and "oidc_sign_out". All four are asynchronous: the handler
// runs on a task-pool worker, checks the credential namespace and captures
// the session generation first, then does its blocking work inside the
// storage gate.
#include "native_sign_in/register.hpp"

#include "account_storage/account_storage.hpp"
#include "account_storage/lock_files.hpp"
#include "account_storage/oidc_session.hpp"
#include "native_sign_in/native_sign_in.hpp"
#include "native_sign_in/oidc_config_arg.hpp"
#include "native_sign_in/oidc_provider.hpp"
#include "native_sign_in/refresh_error.hpp"

namespace rilo::native_sign_in {
namespace {

using native_sign_in::NativeToken;
using native_sign_in::SignInScope;

// Arguments and namespace are resolved before the gate, so a bad call fails without waiting. The
// generation is also read before the wait: a sign-out that advances it while this call is queued
// can then be told from an earlier one.
platform::CommandOutcome oidc_sign_in(core::CallContext& call) {
  auto config = TRY(oidc_config_arg(call, "config"));
  auto login_hint = TRY(call.optional_string("loginHint"));
  platform::App& app = call.app();
  std::string credential_namespace = TRY(account_storage::oidc_keyring_service(core::config_of(app)));
  std::uint64_t generation = account_storage::oidc_session::current_generation();
  // The gate is taken first and the session lock inside it, the same order in all four handlers;
  // reversing it in one of them could deadlock against another. The lambdas capture locals by
  // reference, so they must finish before the handler returns.
  auto token = account_storage::run([&]() -> Result<NativeToken> {
    return account_storage::oidc_session::run_locked(app, generation, [&]() -> Result<NativeToken> {
      return native_sign_in::sign_in(SignInScope{app, credential_namespace, generation}, config, login_hint);
    });
  });
  if (!token) return core::plain_error(token.error());
  return core::ok(token->to_json());
}

// Unlike the other commands, this takes the session lock directly and not through run_locked, so
// the generation reaches the blocking step only through SignInScope.
platform::CommandOutcome oidc_pairing_reauthenticate(core::CallContext& call) {
  auto config = TRY(oidc_config_arg(call, "config"));
  auto nonce = TRY(call.string("nonce"));
  auto login_hint = TRY(call.optional_string("loginHint"));
  platform::App& app = call.app();
  std::string credential_namespace = TRY(account_storage::oidc_keyring_service(core::config_of(app)));
  std::uint64_t generation = account_storage::oidc_session::current_generation();
  auto id_token = account_storage::run([&]() -> Result<std::string> {
    // The guard needs a name: it holds the lock until the lambda returns, while an unnamed
    // temporary would let go before the next statement.
    auto guard = TRY(account_storage::oidc_session::lock());
    return native_sign_in::pairing_reauthenticate(SignInScope{app, credential_namespace, generation}, config, nonce,
                                                  login_hint);
  });
  if (!id_token) return core::plain_error(id_token.error());
  // The result is a bare JSON string, not the object that sign-in and refresh return.
  return core::ok(Json(*id_token));
}

platform::CommandOutcome oidc_refresh(core::CallContext& call) {
  auto config = TRY(oidc_config_arg(call, "config"));
  platform::App& app = call.app();
  // The result is kept and tested by hand, not unwrapped with TRY, so that a namespace failure
  // reaches the web client as a structured storage error like the other refresh failures.
  auto credential_namespace = account_storage::oidc_keyring_service(core::config_of(app));
  if (!credential_namespace) return std::unexpected(core::BrokerError::storage(credential_namespace.error()).to_json());
  std::uint64_t generation = account_storage::oidc_session::current_generation();
  auto token = account_storage::run([&]() -> Result<NativeToken> {
    return account_storage::oidc_session::run_locked(app, generation, [&]() -> Result<NativeToken> {
      return native_sign_in::refresh_token(SignInScope{app, *credential_namespace, generation}, config);
    });
  });
  if (!token) return std::unexpected(native_sign_in::classify_refresh_failure(token.error()).to_json());
  return core::ok(token->to_json());
}

platform::CommandOutcome oidc_sign_out(core::CallContext& call) {
  auto config = TRY(oidc_config_arg(call, "config"));
  platform::App& app = call.app();
  // Called only for its checks; the returned URL is dropped. This and the namespace lookup come
  // before the generation is advanced, so a refused call does not disturb a sign-in in progress.
  TRY(validated_authority(core::config_of(app), config));
  std::string credential_namespace = TRY(account_storage::oidc_keyring_service(core::config_of(app)));
  // Advanced before waiting for the session lock: whatever holds it notices
  // at its next check and lets go.
  account_storage::oidc_session::advance_generation();
  auto done = account_storage::run([&]() -> Result<void> {
    // No expected generation is passed, since one captured before the advance above would already
    // be out of date.
    return account_storage::oidc_session::run_locked(app, std::nullopt, [&]() -> Result<void> {
      return native_sign_in::sign_out_item(app, config, credential_namespace);
    });
  });
  if (!done) return core::plain_error(done.error());
  return core::ok(nullptr);
}

}  // namespace

// The handlers have internal linkage, so this table is how they are reached from outside.
void register_commands(core::CommandTable& table) {
  table.set_handler("oidc_sign_in", oidc_sign_in);
  table.set_handler("oidc_pairing_reauthenticate", oidc_pairing_reauthenticate);
  table.set_handler("oidc_refresh", oidc_refresh);
  table.set_handler("oidc_sign_out", oidc_sign_out);
}

}  // namespace rilo::native_sign_in
