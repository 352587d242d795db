// "workforce_account_state" and "workforce_account_choose" dispatched as the
// host dispatches them, on an in-process App whose credential store is in
// memory and whose lock files are real files in a fresh folder.
#include <gtest/gtest.h>

#include <future>

#include "account_choice/account_choice.hpp"
#include "account_choice/register.hpp"
#include "account_storage/account_storage.hpp"
#include "account_storage/credential_store.hpp"
#include "account_storage/lock_files.hpp"
#include "account_storage/store_choice.hpp"
#include "core/commands.hpp"
#include "support/fake_app.hpp"
#include "support/testing.hpp"

namespace rilo {
namespace {

using namespace core;
using namespace account_choice;

using account_storage::MemoryCredentialStore;
using testing::TempDir;

// The tests write credentials straight into the store under this service name, so it has to equal
// the namespace the commands derive from the App's build settings; otherwise saved sessions would
// look absent.
const std::string kSpace = "example.rilo.desktop.oidc";
// A well-formed account key: 64 characters. The tests below show the same length in capital
// letters being refused.
const std::string kKey(64, '7');
// kConfigJson is built from this object, so the entry name that save_microsoft derives from it and
// the one the command derives from its "config" argument agree. It must stay defined before
// kConfigJson, because globals in one file are initialised in order.
const NativeOidcConfig kConfig{"https://login.microsoftonline.com/tenant", "client-1", "openid"};
const Json kConfigJson = {{"authority", kConfig.authority}, {"clientId", kConfig.client_id}, {"scope", kConfig.scope}};

// The complete error object, compared as a whole: the storage and choice failures here share kind
// and code, and differ only in message.
Json storage_error(const std::string& message) {
  return Json{{"kind", "local"}, {"code", "SECURE_STORAGE_UNAVAILABLE"}, {"message", message}};
}

// Each test gets a new instance, and so an empty store, a fresh folder and no injected failures
// left over from another test.
class AccountChoiceCommands : public ::testing::Test {
 protected:
  // app takes home's path, and the body hands store to the app; both exist by then because members
  // are initialised in declaration order, whatever this list names.
  AccountChoiceCommands() : app(Config::from_build_settings(), home.path()) {
    app.manage(std::make_shared<account_storage::CredentialStoreChoice>(store));
    account_choice::register_commands(table);
  }

  // Dispatches one command and blocks until it answers, on whichever thread that happens. The
  // responder refers to the local promise, which is sound because get() keeps this frame alive
  // until the answer arrives. A command must answer exactly once: a second set_value would throw,
  // and no answer would leave the test waiting.
  platform::CommandOutcome call(const std::string& command, Json args, const std::string& window = "main") {
    platform::Invocation invocation;
    invocation.command = command;
    invocation.args = std::move(args);
    invocation.window = app.add_window(window);
    std::promise<platform::CommandOutcome> answered;
    invocation.responder = platform::Responder([&](platform::CommandOutcome o) { answered.set_value(std::move(o)); });
    EXPECT_TRUE(table.dispatch(app, invocation));
    return answered.get_future().get();
  }
  platform::CommandOutcome state(Json config = kConfigJson) {
    return call("workforce_account_state", {{"config", std::move(config)}});
  }
  // A nullopt leaves the field out of the arguments instead of sending null. Leaving out choice is
  // the request to forget the saved one.
  platform::CommandOutcome choose(std::optional<std::string> choice, std::optional<std::string> key) {
    Json args = {{"config", kConfigJson}};
    if (choice) args["choice"] = *choice;
    if (key) args["accountKey"] = *key;
    return call("workforce_account_choose", std::move(args));
  }

  // ASSERT_TRUE returns only from this helper, not from the test that called it; the test goes on
  // with the failure recorded.
  void save_workforce() {
    ASSERT_TRUE(store->set(kSpace, "rilo-workforce-session-v1", std::string(43, 'w')).has_value());
  }
  // The entry name depends on the config, so this session counts only for commands called with the
  // same config values.
  void save_microsoft() {
    ASSERT_TRUE(store->set(kSpace, account_storage::oidc_account_key(kConfig), "native-rt").has_value());
  }
  // Reads the store directly, past the commands and their lock files, so it works while a lock is
  // held. Every failed read gives nullopt, not just a missing entry, so it proves absence only
  // while no Get failure is injected.
  std::optional<std::string> saved_choice() {
    auto secret = store->get(kSpace, "rilo-selected-account-v1");
    return secret ? std::optional(*secret) : std::nullopt;
  }

  // Declared before app so that the folder exists when app is built and is removed only after app
  // is gone.
  TempDir home;
  std::shared_ptr<MemoryCredentialStore> store = std::make_shared<MemoryCredentialStore>();
  testing::FakeApp app;
  CommandTable table;
};

TEST_F(AccountChoiceCommands, StateFromWhatIsSaved) {
  // Without a saved choice, a single available session is selected by itself; none or two give
  // null. A saved choice is reported as it stands: in the last row workforce stays selected
  // although only microsoft is available.
  struct Case {
    bool workforce;
    bool microsoft;
    std::optional<std::string> choice;
    std::string expected;
  } cases[] = {
      {false, false, std::nullopt, R"({"selected":null,"available":[],"accountKey":null})"},
      {true, true, std::nullopt, R"({"selected":null,"available":["workforce","microsoft"],"accountKey":null})"},
      {false, true, std::nullopt, R"({"selected":"microsoft","available":["microsoft"],"accountKey":null})"},
      {true, false, std::nullopt, R"({"selected":"workforce","available":["workforce"],"accountKey":null})"},
      {false, true, R"({"provider":"workforce","accountKey":")" + kKey + R"("})",
       R"({"selected":"workforce","available":["microsoft"],"accountKey":")" + kKey + R"("})"},
  };
  // The rows share one store, so all three entries are cleared first. The results are ignored
  // because an entry may not be there.
  for (const auto& c : cases) {
    (void)store->remove(kSpace, "rilo-workforce-session-v1");
    (void)store->remove(kSpace, account_storage::oidc_account_key(kConfig));
    (void)store->remove(kSpace, "rilo-selected-account-v1");
    if (c.workforce) save_workforce();
    if (c.microsoft) save_microsoft();
    if (c.choice) {
      ASSERT_TRUE(store->set(kSpace, "rilo-selected-account-v1", *c.choice).has_value());
    }
    auto outcome = state();
    ASSERT_TRUE(outcome.has_value()) << outcome.error().dump();
    // Compares the serialised text, so the order of the keys and of the available list is checked
    // too.
    EXPECT_EQ(to_json_text(*outcome), c.expected);
  }
}

TEST_F(AccountChoiceCommands, UnreadableSavedChoice) {
  save_workforce();
  // The first three texts each break one rule of an otherwise good choice: an additional key,
  // capitals in the account key, an unknown provider. All must be refused, not ignored or read as
  // no choice.
  for (const std::string& text : {
           R"({"provider":"workforce","accountKey":")" + kKey + R"(","extra":true})",
           R"({"provider":"workforce","accountKey":")" + std::string(64, 'A') + R"("})",
           R"({"provider":"google","accountKey":")" + kKey + R"("})",
           std::string("not json"),
       }) {
    ASSERT_TRUE(store->set(kSpace, "rilo-selected-account-v1", text).has_value());
    EXPECT_EQ(state().error(), storage_error("Saved account choice is unreadable. Sign out and try again.")) << text;
  }
}

TEST_F(AccountChoiceCommands, ChooseAndForget) {
  save_workforce();
  // Provider names are case-sensitive: the session and key are both good here, so the capital W
  // alone causes the refusal.
  EXPECT_EQ(choose("Workforce", kKey).error(), storage_error("Choose a valid Rilo account."));
  // A known provider with a good key still needs its own saved session, and only workforce has one
  // so far.
  EXPECT_EQ(choose("microsoft", kKey).error(),
            storage_error("The selected sign-in is no longer saved. Sign in again."));
  EXPECT_EQ(choose("workforce", std::nullopt).error(), storage_error("The selected account could not be verified."));
  EXPECT_EQ(choose("workforce", std::string(64, 'F')).error(),
            storage_error("The selected account could not be verified."));
  EXPECT_EQ(saved_choice(), std::nullopt);  // no failure wrote anything

  ASSERT_TRUE(choose("workforce", kKey).has_value());
  EXPECT_EQ(saved_choice(), R"({"provider":"workforce","accountKey":")" + kKey + R"("})");
  // With both sessions saved, state could not pick one by itself, so the selection checked below
  // must come from the saved choice.
  save_microsoft();
  ASSERT_TRUE(choose("microsoft", std::string(64, '0')).has_value());
  EXPECT_EQ(to_json_text(*state()), R"({"selected":"microsoft","available":["workforce","microsoft"],"accountKey":")" +
                                        std::string(64, '0') + R"("})");

  // A failed choice leaves the saved one.
  EXPECT_FALSE(choose("other", kKey).has_value());
  EXPECT_EQ(saved_choice(), R"({"provider":"microsoft","accountKey":")" + std::string(64, '0') + R"("})");

  // Forgetting works twice, whatever accountKey says.
  ASSERT_TRUE(choose(std::nullopt, "ignored").has_value());
  ASSERT_TRUE(choose(std::nullopt, std::nullopt).has_value());
  EXPECT_EQ(saved_choice(), std::nullopt);
}

TEST_F(AccountChoiceCommands, SavedWorkforceChoiceOutlivesItsSession) {
  save_workforce();
  ASSERT_TRUE(choose("workforce", kKey).has_value());
  (void)store->remove(kSpace, "rilo-workforce-session-v1");
  // Losing the session empties the available list but does not clear the saved choice. Making the
  // same choice again is refused, because choosing requires the session.
  EXPECT_EQ(to_json_text(*state()), R"({"selected":"workforce","available":[],"accountKey":")" + kKey + R"("})");
  EXPECT_EQ(choose("workforce", kKey).error(),
            storage_error("The selected sign-in is no longer saved. Sign in again."));
}

TEST_F(AccountChoiceCommands, EitherLockFileHeldMakesThemBusy) {
  const std::string dir = app.data_dir().value();
  for (auto name : {account_storage::kAccountSessionLockFile, account_storage::kOidcSessionLockFile}) {
    // Locks the file in the folder the commands use. held ends with each turn of the loop, which
    // frees that file before the next one is tried; the last choose relies on both being free.
    auto held = account_storage::open_lock_file(dir, name).value();
    ASSERT_TRUE(account_storage::account_session::try_lock(held));
    // With a session saved, the choice would succeed if not for the lock, so the busy answer can
    // come only from the held file.
    save_workforce();
    EXPECT_EQ(state().error(), storage_error("Secure sign-in storage is busy. Try again shortly.")) << name;
    EXPECT_EQ(choose("workforce", kKey).error(), storage_error("Secure sign-in storage is busy. Try again shortly."))
        << name;
    EXPECT_EQ(saved_choice(), std::nullopt);
  }
  ASSERT_TRUE(choose("workforce", kKey).has_value());  // both released
}

TEST_F(AccountChoiceCommands, RefusalsBeforeAnyStorage) {
  // Another window: nothing is read or written.
  store->fail(MemoryCredentialStore::Operation::Get, account_storage::StoreFailure::PlatformFailure);
  // With Get set to fail, a command that touched the store before checking its window would answer
  // with a storage error instead of this one.
  const Json native_required = {
      {"kind", "local"}, {"code", "NATIVE_REQUIRED"}, {"message", "Open the main Rilo window."}};
  EXPECT_EQ(call("workforce_account_state", {{"config", kConfigJson}}, "provider-consent-3").error(), native_required);
  // "Main" differs from the accepted label only in case, so the window label must match exactly.
  EXPECT_EQ(call("workforce_account_choose", {{"config", kConfigJson}}, "Main").error(), native_required);
  store->fail(MemoryCredentialStore::Operation::Get, std::nullopt);

  Json bad_config = kConfigJson;
  bad_config["authority"] = "https://evil.example/tenant";
  EXPECT_EQ(state(bad_config).error(), storage_error("Rilo sign-in is not configured correctly."));
  // No lock file in the fresh folder shows that the config is refused before locking begins.
  EXPECT_FALSE(testing::path_exists(app.data_dir().value() + "/account-session.lock"));

  // Window and config are good this time, so the call reaches the store and its failure becomes
  // the answer.
  store->fail(MemoryCredentialStore::Operation::Get, account_storage::StoreFailure::NoStorageAccess);
  EXPECT_EQ(state().error(), storage_error("Secure sign-in storage is unavailable."));
}

// Builds its own App instead of using the fixture, because the identifier has to change in the
// Config before the App is constructed. The store itself works, so the error comes from the
// namespace alone.
TEST(AccountChoiceCommandsSandbox, BuildWithoutNamespace) {
  TempDir home;
  Config config = Config::from_build_settings();
  config.set_identifier(config.setting("PRODUCTION_IDENTIFIER") + ".sandbox");
  testing::FakeApp app(config, home.path());
  app.manage(std::make_shared<account_storage::CredentialStoreChoice>(std::make_shared<MemoryCredentialStore>()));
  CommandTable table;
  account_choice::register_commands(table);
  platform::Invocation invocation;
  invocation.command = "workforce_account_state";
  invocation.args = {{"config", kConfigJson}};
  invocation.window = app.add_window("main");
  std::promise<platform::CommandOutcome> answered;
  invocation.responder = platform::Responder([&](platform::CommandOutcome o) { answered.set_value(std::move(o)); });
  ASSERT_TRUE(table.dispatch(app, invocation));
  EXPECT_EQ(answered.get_future().get().error(),
            storage_error("This Rilo bundle has no approved credential namespace."));
}

}  // namespace
}  // namespace rilo
