// "workforce_account_state" and "workforce_account_choose": which saved
// sign-in the web client uses. Both run on the task pool under
// "account-session.lock" and then "oidc-session.lock", each taken without
// waiting, and fail with a BrokerError: "NATIVE_REQUIRED" outside the main
// window, "SECURE_STORAGE_UNAVAILABLE" carrying the failure text otherwise.
#include "account_choice/register.hpp"

#include "account_choice/account_choice.hpp"
#include "account_storage/account_storage.hpp"
#include "account_storage/lock_files.hpp"
#include "core/broker_error.hpp"
#include "native_sign_in/oidc_config_arg.hpp"
#include "native_sign_in/oidc_provider.hpp"

namespace rilo::account_choice {
namespace {

using account_storage::CredentialEntry;

constexpr std::string_view kNotSaved = "The selected sign-in is no longer saved. Sign in again.";
constexpr std::string_view kInvalidChoice = "Choose a valid Rilo account.";
constexpr std::string_view kUnverified = "The selected account could not be verified.";
constexpr std::string_view kNotWritten = "The selected account could not be saved.";

// Wraps the error as JSON, the form in which a command hands its failure to the web client.
std::unexpected<Json> rejected(const core::BrokerError& error) { return std::unexpected(error.to_json()); }

// The entries a choice command reads, opened under both lock files.
struct ChoiceItems {
  const platform::App& app;
  const core::NativeOidcConfig& config;
  std::string credential_namespace;

  // False means nothing is saved. A store that cannot be read is an error instead, so a failure is
  // never mistaken for a missing sign-in.
  Result<bool> workforce_saved() const {
    CredentialEntry entry = TRY(account_storage::account_credential(app));
    return TRY(account_storage::read_account(entry)).has_value();
  }
  // The entry's account is a hash of the configuration, so a sign-in saved under a different
  // authority, client id or scope counts as not saved here.
  Result<bool> microsoft_saved() const {
    CredentialEntry entry = TRY(account_storage::credential(app, config, credential_namespace));
    return TRY(account_storage::read_account(entry)).has_value();
  }
  Result<CredentialEntry> choice() const {
    return account_storage::open_credential(app, credential_namespace,
                                            std::string(account_storage::kSelectedAccountAccount),
                                            account_storage::kStorageUnavailable);
  }
};

// The blocking frame of both commands: the configuration and the namespace
// are checked, then work runs holding both lock files.
template <class T>
Result<T> with_choice_locks(const platform::App& app, const core::NativeOidcConfig& config,
                            const std::function<Result<T>(const ChoiceItems&)>& work) {
  // Both checks come before the locks, so a rejected configuration or identifier never takes a
  // lock file.
  TRY(native_sign_in::validated_authority(core::config_of(app), config));
  std::string space = TRY(account_storage::oidc_keyring_service(core::config_of(app)));
  auto outer = TRY(account_storage::credential_lock(app, account_storage::kAccountSessionLockFile));
  return account_storage::account_session::with_lock(std::move(outer), [&]() -> Result<T> {
    // The second lock is taken inside the first one's callback, so work runs with both held. Keep
    // this order: code taking the two in opposite orders could block each other. If this lock is
    // busy, the error passes out through the outer with_lock.
    auto inner = TRY(account_storage::credential_lock(app, account_storage::kOidcSessionLockFile));
    return account_storage::account_session::with_lock(std::move(inner), [&]() -> Result<T> {
      return work(ChoiceItems{app, config, space});
    });
  });
}

// Gives every storage-side failure the same code, so a refused choice such as kInvalidChoice
// differs from a broken store only by its message.
platform::CommandOutcome answer(Result<Json> result) {
  if (!result) return rejected(core::BrokerError::local("SECURE_STORAGE_UNAVAILABLE", result.error()));
  return core::ok(std::move(*result));
}

// Reports which provider applies, which are saved and the stored account key. Arguments and the
// window are checked first, then all reads happen in one pass under both locks so that they
// describe the same moment. For example, with nothing chosen and only the Microsoft sign-in saved,
// selected is "microsoft" and accountKey is null.
platform::CommandOutcome account_state(core::CallContext& call) {
  auto window = TRY(call.window());
  auto config = TRY(native_sign_in::oidc_config_arg(call, "config"));
  if (!platform::is_main_window(window->label()))
    return rejected(core::BrokerError::local("NATIVE_REQUIRED", "Open the main Rilo window."));
  const platform::App& app = call.app();
  // run returns only once the task has finished, which is why the lambdas may capture the local
  // config and app by reference.
  return answer(account_storage::run([&]() -> Result<Json> {
    return with_choice_locks<Json>(app, config, [](const ChoiceItems& items) -> Result<Json> {
      bool workforce = TRY(items.workforce_saved());
      bool microsoft = TRY(items.microsoft_saved());
      CredentialEntry entry = TRY(items.choice());
      std::optional<std::string> saved = TRY(account_storage::read_account(entry));
      std::optional<account_choice::StoredAccountChoice> choice;
      // An unreadable item ends the command with an error here, before resolve could fall back to
      // the only available provider.
      if (saved) choice = TRY(account_choice::parse_stored_choice(*saved));
      auto selected = TRY(account_choice::resolve(choice ? std::optional<std::string>(choice->provider) : std::nullopt,
                                                  workforce, microsoft));
      return account_choice::account_choice_state(
          selected, workforce, microsoft, choice ? std::optional<std::string>(choice->account_key) : std::nullopt);
    });
  }));
}

// Saves a choice, or clears it when none is given. Every check on the choice comes before the
// write, so a refused request leaves the stored item as it was.
platform::CommandOutcome account_choose(core::CallContext& call) {
  auto window = TRY(call.window());
  auto config = TRY(native_sign_in::oidc_config_arg(call, "config"));
  auto choice = TRY(call.optional_string("choice"));
  auto account_key = TRY(call.optional_string("accountKey"));
  if (!platform::is_main_window(window->label()))
    return rejected(core::BrokerError::local("NATIVE_REQUIRED", "Open the main Rilo window."));
  const platform::App& app = call.app();
  return answer(account_storage::run([&]() -> Result<Json> {
    return with_choice_locks<Json>(app, config, [&](const ChoiceItems& items) -> Result<Json> {
      CredentialEntry entry = TRY(items.choice());
      if (!choice) {
        auto removed = entry.remove();
        // Clearing a choice that was never saved succeeds, so the call can be repeated without
        // harm.
        if (!removed && removed.error().kind != account_storage::StoreFailure::NoEntry)
          return fail(std::string(account_storage::kStorageUnavailable));
        return Json(nullptr);
      }
      bool saved = false;
      if (*choice == "workforce")
        saved = TRY(items.workforce_saved());
      else if (*choice == "microsoft")
        saved = TRY(items.microsoft_saved());
      else
        return fail(std::string(kInvalidChoice));
      // A choice may only point at a sign-in that exists now. The check and the write share the
      // same locks, so code that takes them cannot remove the sign-in in between.
      if (!saved) return fail(std::string(kNotSaved));
      // The key is optional as an argument but required for saving, because parse_stored_choice
      // would refuse an item without a valid one.
      if (!account_key || !account_choice::valid_account_key(*account_key)) return fail(std::string(kUnverified));
      std::string text = account_choice::stored_choice_text({*choice, *account_key});
      if (text.empty()) return fail(std::string(kNotWritten));
      if (!entry.set(text)) return fail(std::string(account_storage::kStorageUnavailable));
      return Json(nullptr);
    });
  }));
}

}  // namespace

// The names must match the commands the web client calls.
void register_commands(core::CommandTable& table) {
  table.set_handler("workforce_account_state", account_state);
  table.set_handler("workforce_account_choose", account_choose);
}

}  // namespace rilo::account_choice
