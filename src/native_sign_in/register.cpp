// The native sign-in commands: "oidc_sign_in", "oidc_pairing_reauthenticate",
// "oidc_refresh" and "oidc_sign_out". All four are asynchronous: the handler
// runs on a task-pool worker, checks the credential namespace and captures
// the session generation first, then does its blocking work inside the
// storage gate.
#include "account_storage/account_storage.hpp"
#include "account_storage/lock_files.hpp"
#include "account_storage/oidc_session.hpp"
#include "main/registrations.hpp"
#include "native_sign_in/native_sign_in.hpp"
#include "native_sign_in/oidc_provider.hpp"
#include "native_sign_in/refresh_error.hpp"

namespace rilo {
namespace {

using native_sign_in::NativeToken;
using native_sign_in::SignInScope;

CommandOutcome oidc_sign_in(CallContext& call) {
  auto config = TRY(call.oidc_config("config"));
  auto login_hint = TRY(call.optional_string("loginHint"));
  App& app = call.app();
  std::string credential_namespace = TRY(account_storage::oidc_keyring_service(app.config()));
  std::uint64_t generation = oidc_session::current_generation();
  auto token = account_storage::run([&]() -> Result<NativeToken> {
    return oidc_session::run_locked(app, generation, [&]() -> Result<NativeToken> {
      return native_sign_in::sign_in(SignInScope{app, credential_namespace, generation}, config, login_hint);
    });
  });
  if (!token) return plain_error(token.error());
  return ok(token->to_json());
}

CommandOutcome oidc_pairing_reauthenticate(CallContext& call) {
  auto config = TRY(call.oidc_config("config"));
  auto nonce = TRY(call.string("nonce"));
  auto login_hint = TRY(call.optional_string("loginHint"));
  App& app = call.app();
  std::string credential_namespace = TRY(account_storage::oidc_keyring_service(app.config()));
  std::uint64_t generation = oidc_session::current_generation();
  auto id_token = account_storage::run([&]() -> Result<std::string> {
    auto guard = TRY(oidc_session::lock());
    return native_sign_in::pairing_reauthenticate(SignInScope{app, credential_namespace, generation}, config, nonce,
                                                  login_hint);
  });
  if (!id_token) return plain_error(id_token.error());
  return ok(Json(*id_token));
}

CommandOutcome oidc_refresh(CallContext& call) {
  auto config = TRY(call.oidc_config("config"));
  App& app = call.app();
  auto credential_namespace = account_storage::oidc_keyring_service(app.config());
  if (!credential_namespace) return std::unexpected(BrokerError::storage(credential_namespace.error()).to_json());
  std::uint64_t generation = oidc_session::current_generation();
  auto token = account_storage::run([&]() -> Result<NativeToken> {
    return oidc_session::run_locked(app, generation, [&]() -> Result<NativeToken> {
      return native_sign_in::refresh_token(SignInScope{app, *credential_namespace, generation}, config);
    });
  });
  if (!token) return std::unexpected(native_sign_in::classify_refresh_failure(token.error()).to_json());
  return ok(token->to_json());
}

CommandOutcome oidc_sign_out(CallContext& call) {
  auto config = TRY(call.oidc_config("config"));
  App& app = call.app();
  TRY_VOID(validated_authority(app.config(), config));
  std::string credential_namespace = TRY(account_storage::oidc_keyring_service(app.config()));
  // Advanced before waiting for the session lock: whatever holds it notices
  // at its next check and lets go.
  oidc_session::advance_generation();
  auto done = account_storage::run([&]() -> Result<void> {
    return oidc_session::run_locked(app, std::nullopt, [&]() -> Result<void> {
      return native_sign_in::sign_out_item(app, config, credential_namespace);
    });
  });
  if (!done) return plain_error(done.error());
  return ok(nullptr);
}

}  // namespace

void register_native_sign_in_commands(CommandTable& table) {
  table.set_handler("oidc_sign_in", oidc_sign_in);
  table.set_handler("oidc_pairing_reauthenticate", oidc_pairing_reauthenticate);
  table.set_handler("oidc_refresh", oidc_refresh);
  table.set_handler("oidc_sign_out", oidc_sign_out);
}

}  // namespace rilo
