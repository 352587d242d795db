// The five workforce sign-in commands. Each checks its own arguments, the
// calling window and the build's credential namespace, and then runs one
// Broker operation on the task pool with a fresh HttpApi and the
// KeychainVault. Every failure is a BrokerError.
#include "workforce_broker/register.hpp"

#include "account_storage/account_storage.hpp"
#include "common/random.hpp"
#include "core/config.hpp"
#include "workforce_broker/http_api.hpp"
#include "workforce_broker/keychain_vault.hpp"
#include "workforce_broker/workforce_broker_state.hpp"
#include "workforce_broker/workforce_commands.hpp"

namespace rilo::workforce_broker {

namespace {

// One broker operation on the calling task-pool worker, with a fresh HttpApi
// and the KeychainVault. A task that does not complete yields
// "SECURE_STORAGE_UNAVAILABLE" with "Secure sign-in storage is unavailable.".
BrokerResult<Json> run_operation(platform::App& app, Broker& broker, Expected<std::string, core::BrokerError> origin,
                                 const Operation& operation) {
  // The lambda borrows the caller's variables, which works because the caller waits here for the
  // outcome. The origin is moved out, so the body can run only once per call. The client and the
  // vault live on the worker's stack and end with the operation; the broker outlasts them and
  // carries the session from one command to the next.
  auto outcome = rilo::run_blocking([&]() -> BrokerResult<Json> {
    HttpApi api(std::move(origin), https_transport(core::config_of(app)));
    KeychainVault vault(app);
    const platform::Clock& clock = app.clock();
    Now now = [&clock] { return clock.wall_ms(); };
    return operation(broker, api, vault, now);
  });
  // Two layers of failure meet here: the outer one means the task itself did not complete, the
  // inner one is the broker's own error and is passed on unchanged.
  if (!outcome)
    return std::unexpected(
        core::BrokerError::local("SECURE_STORAGE_UNAVAILABLE", std::string(account_storage::kStorageUnavailable)));
  return std::move(*outcome);
}

// Both limits count bytes, not characters, and are inclusive: an e-mail of 320 bytes passes and
// one of 321 is refused.
constexpr std::size_t kMaxEmailBytes = 320;
constexpr std::size_t kMaxCodeBytes = 32;

// Commands fail with JSON, so each BrokerError is converted here on its way out.
std::unexpected<Json> rejected(const core::BrokerError& error) { return std::unexpected(error.to_json()); }

// The checks every workforce command makes after its own argument checks,
// then the operation on the task pool.
platform::CommandOutcome workforce(core::CallContext& call, const platform::Window& window, WorkforceBroker& state,
                                   const Operation& operation) {
  // The window and the credential namespace are checked before any work is queued, so a refused
  // call reaches neither the broker nor its state lock.
  if (!platform::is_main_window(window.label()))
    return rejected(core::BrokerError::local("NATIVE_REQUIRED", "Sign-in requires the main Rilo window."));
  const core::Config& config = core::config_of(call.app());
  if (auto space = account_storage::oidc_keyring_service(config); !space)
    return rejected(core::BrokerError::local("SECURE_STORAGE_UNAVAILABLE", space.error()));
  // An unpinned origin is not reported here: it travels in the client and
  // fails the first call that needs the API.
  auto result = run_operation(call.app(), state.broker, pinned_api_origin(config), operation);
  if (!result) return rejected(result.error());
  return core::ok(std::move(*result));
}

// A missing grant is a success with JSON null, which the web client must tell apart from a
// rejection.
Json optional_grant(const std::optional<AccessGrant>& grant) { return grant ? grant->to_json() : Json(nullptr); }

platform::CommandOutcome sign_in_start(core::CallContext& call) {
  auto window = TRY(call.window());
  auto state = TRY(call.state<WorkforceBroker>("WorkforceBroker"));
  auto method = TRY(call.string("method"));
  auto email = TRY(call.optional_string("email"));
  auto routed = TRY(call.optional_bool("routed")).value_or(false);

  // This check has to come before the method is mapped below, where everything other than "google"
  // becomes Email.
  if (method != "email" && method != "google")
    return rejected(core::BrokerError::local("AUTH_METHOD_INVALID", "This sign-in option is unavailable."));
  if (email && email->size() > kMaxEmailBytes)
    return rejected(core::BrokerError::local("AUTH_EMAIL_INVALID", "Enter a valid email address."));

  StartRequest request;
  request.method = method == "google" ? SignInMethod::Google : SignInMethod::Email;
  request.email = std::move(email);
  request.routed = routed;
  // 32 random bytes are 256 bits, which take 43 base64url characters at 6 bits each, the length
  // that StartRequest asks for.
  request.verifier = random_urlsafe(32);
  request.google_accounts_host = core::config_of(call.app()).setting("GOOGLE_ACCOUNTS_HOST");
  // Capturing the request by reference is sound because workforce returns only after the operation
  // has ended.
  return workforce(call, *window, *state, [&](Broker& broker, Api& api, Vault&, const Now& now) -> BrokerResult<Json> {
    return TRY(broker.start(api, request, now)).to_json();
  });
}

platform::CommandOutcome sign_in_finish(core::CallContext& call) {
  auto window = TRY(call.window());
  auto state = TRY(call.state<WorkforceBroker>("WorkforceBroker"));
  auto attempt_id = TRY(call.string("attemptId"));
  auto code = TRY(call.optional_string("code"));
  // Only the length is checked here; an absent code is passed on as absent, and the broker decides
  // whether the attempt needs one.
  if (code && code->size() > kMaxCodeBytes)
    return rejected(core::BrokerError::local("AUTH_CODE_INVALID", "Enter the code from your email."));
  return workforce(call, *window, *state,
                   [&](Broker& broker, Api& api, Vault& vault, const Now& now) -> BrokerResult<Json> {
                     return optional_grant(TRY(broker.finish(api, vault, attempt_id, code, now)));
                   });
}

platform::CommandOutcome sign_in_cancel(core::CallContext& call) {
  auto window = TRY(call.window());
  auto state = TRY(call.state<WorkforceBroker>("WorkforceBroker"));
  // Unlike in finish, the attempt id may be left out, and the broker receives that as nullopt.
  auto attempt_id = TRY(call.optional_string("attemptId"));
  return workforce(call, *window, *state,
                   [&](Broker& broker, Api& api, Vault& vault, const Now&) -> BrokerResult<Json> {
                     // TRY returns the broker's error early, so null is reached only after a
                     // successful cancel.
                     TRY(broker.cancel(api, vault, attempt_id));
                     return Json(nullptr);
                   });
}

platform::CommandOutcome session_refresh(core::CallContext& call) {
  auto window = TRY(call.window());
  auto state = TRY(call.state<WorkforceBroker>("WorkforceBroker"));
  // A missing "force" means false, which lets the broker answer with the access token it holds
  // while that is fresh.
  auto force = TRY(call.optional_bool("force")).value_or(false);
  return workforce(call, *window, *state,
                   [&](Broker& broker, Api& api, Vault& vault, const Now& now) -> BrokerResult<Json> {
                     return optional_grant(TRY(broker.refresh(api, vault, force, now)));
                   });
}

platform::CommandOutcome sign_out(core::CallContext& call) {
  auto window = TRY(call.window());
  auto state = TRY(call.state<WorkforceBroker>("WorkforceBroker"));
  return workforce(call, *window, *state,
                   [&](Broker& broker, Api& api, Vault& vault, const Now& now) -> BrokerResult<Json> {
                     // The command takes no arguments: the broker finds the token to revoke from
                     // its own state and the vault.
                     TRY(broker.sign_out(api, vault, now));
                     return Json(nullptr);
                   });
}

}  // namespace

// The handlers are local to this file, so this table is the only way to reach them. Each name must
// match the one the caller uses, letter for letter.
void register_commands(core::CommandTable& table) {
  table.set_handler("workforce_sign_in_start", sign_in_start);
  table.set_handler("workforce_sign_in_finish", sign_in_finish);
  table.set_handler("workforce_sign_in_cancel", sign_in_cancel);
  table.set_handler("workforce_session_refresh", session_refresh);
  table.set_handler("workforce_sign_out", sign_out);
}

}  // namespace rilo::workforce_broker
