// The account storage gate: credential namespace, account key, entries,
// read_account, account_storage::run and the start-up namespace check.

#include <cstdio>

#include "account_storage/account_storage.hpp"
#include "account_storage/secret_service_store.hpp"
#include "core/broker_error.hpp"
#include "main/assembly.hpp"
#include "support/fake_app.hpp"
#include "test_app.hpp"

namespace rilo::account_storage {
namespace {

using namespace core;
using namespace main;

using testing::production_identifier;
using testing::TestApp;

// The production identifier comes from the build, so the cases are derived from it instead of
// being spelled out.
TEST(CredentialNamespace, OnlyTheThreeApprovedIdentifiersHaveOne) {
  const std::string production = production_identifier();
  struct Case {
    std::string identifier;
    std::optional<std::string> namespace_;
  };
  // The near misses show an exact comparison: a capital letter, a trailing space, the namespace
  // itself used as an identifier, and the production name one character short. The sandbox has no
  // namespace either, though the start-up check below lets it start.
  const Case cases[] = {
      {production, production + ".oidc"},
      {production + ".qualification", production + ".qualification.oidc"},
      {production + ".kolvan-reviewer", production + ".kolvan-reviewer.oidc"},
      {production + ".sandbox", std::nullopt},
      {production + ".Qualification", std::nullopt},
      {production + ".qualification ", std::nullopt},
      {production + ".oidc", std::nullopt},
      {production.substr(0, production.size() - 1), std::nullopt},
      {"com.example.other", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto result = oidc_keyring_service(c.identifier, production);
    if (c.namespace_) {
      EXPECT_EQ(result, *c.namespace_) << c.identifier;
    } else {
      // An ASSERT, since error() may only be read from a result without a value.
      ASSERT_FALSE(result) << c.identifier;
      EXPECT_EQ(result.error(), "This Rilo bundle has no approved credential namespace.") << c.identifier;
    }
  }
}

TEST(AccountKey, IsSha256OfTheThreeTextsJoinedByNul) {
  NativeOidcConfig config{"https://login.microsoftonline.com/contoso", "client-123", "openid offline_access"};
  // The digest is written out because the key is the account name of the stored token entry: a
  // change in the joining or the order would leave saved tokens under a name nobody looks up. The
  // NUL keeps boundaries apart, as "ab" with "c" and "a" with "bc" would otherwise join to the
  // same text.
  EXPECT_EQ(oidc_account_key(config), "42b2b2c1ca8bb920b798c4c59a50641e263a403ccf43480e20a14a76864a62e8");
  // The texts are taken as sent: a trailing space in the scope is another key.
  config.scope += " ";
  EXPECT_EQ(oidc_account_key(config), "fdc2713988ef595570543a6087dc3103634c5ab463ec893c2126de1b87be6213");
  // Three empty texts still give a key, the hash of the two NUL bytes between them.
  EXPECT_EQ(oidc_account_key({}), "96a296d224f285c67bee93c30f8a309157f0daa35dc5b87e410b78630a09cfc7");
}

TEST(ReadAccount, OnlyNoEntryMeansNothingSaved) {
  auto store = std::make_shared<MemoryCredentialStore>();
  auto entry = MUST(open_entry(store, "example.oidc", "rilo-selected-account-v1"));
  // NoEntry is turned into a success that holds nullopt.
  EXPECT_EQ(MUST(read_account(entry)), std::nullopt);
  ASSERT_TRUE(entry.set("choice"));
  EXPECT_EQ(MUST(read_account(entry)), "choice");
  // "choice" is still stored while Get is made to fail, so an answer of nullopt would hide a saved
  // account. Both kinds of failure become the same sentence for the caller.
  for (auto failure : {StoreFailure::NoStorageAccess, StoreFailure::PlatformFailure}) {
    store->fail(MemoryCredentialStore::Operation::Get, failure);
    EXPECT_EQ(read_account(entry), fail("Secure sign-in storage is unavailable."));
  }
}

TEST(Entries, OpenInTheNamespaceOfTheApplicationsStore) {
  TestApp app(production_identifier());
  // The application supplies both parts: its identifier gives the namespace and its registered
  // store the place. Reading through app.store below proves the write went there.
  auto session = MUST(account_credential(app.app()));
  EXPECT_EQ(session.service(), production_identifier() + ".oidc");
  EXPECT_EQ(session.account(), "rilo-workforce-session-v1");
  ASSERT_TRUE(session.set("workforce session"));
  EXPECT_EQ(MUST(app.store->get(production_identifier() + ".oidc", "rilo-workforce-session-v1")), "workforce session");

  NativeOidcConfig config{"https://login.microsoftonline.com/contoso", "client-123", "openid offline_access"};
  // Unlike account_credential, this takes the namespace as an argument and derives the account
  // name from the sign-in configuration.
  auto token = MUST(credential(app.app(), config, production_identifier() + ".oidc"));
  EXPECT_EQ(token.account(), oidc_account_key(config));

  TestApp sandbox(production_identifier() + ".sandbox");
  EXPECT_EQ(account_credential(sandbox.app()), fail("This Rilo bundle has no approved credential namespace."));
}

TEST(StoreChoice, PlatformStoreUnlessAnotherIsChosen) {
  Config config = Config::from_build_settings();
  auto definition = assemble_application(std::make_shared<const Config>(config));
  // A host without a store chosen by the test, so the lookup must end at the platform's own.
  platform::headless::HeadlessHost desktop_like(std::move(definition), {});
  // Compares pointers, so platform_credential_store() has to hand out the same object on each
  // call.
  EXPECT_EQ(credential_store(desktop_like), platform_credential_store());
  EXPECT_NE(dynamic_cast<SecretServiceStore*>(platform_credential_store().get()), nullptr);

  // Chosen after assembly: replaces the platform's store.
  TestApp app(production_identifier());
  EXPECT_EQ(credential_store(app.app()), app.store);

  // An App that registered no choice has no store, and says so in the
  // caller's words.
  testing::FakeApp bare;
  EXPECT_EQ(credential_store(bare), nullptr);
  EXPECT_EQ(account_credential(bare), fail("Secure sign-in storage is unavailable."));
}

TEST(StorageRun, TaskThatDoesNotCompleteIsUnavailable) {
  // A value or an error returned by the task passes through unchanged; only a throw is replaced.
  EXPECT_EQ(run([]() -> Result<int> { return 7; }), 7);
  EXPECT_EQ(run([]() -> Result<int> { return fail("the task's own message"); }), fail("the task's own message"));
  // The exception's own text, "crash", does not reach the caller.
  EXPECT_EQ(run([]() -> Result<int> { throw std::runtime_error("crash"); }),
            fail("Secure sign-in storage is unavailable."));
  // Structured sign-in errors get the same sentence as a storage error.
  auto broker = run([]() -> Expected<int, BrokerError> { throw 1; });
  // The task threw a plain int, so catching std::exception alone would not be enough. The sentence
  // is wrapped in the task's own error type, here BrokerError.
  ASSERT_FALSE(broker);
  EXPECT_EQ(broker.error(), BrokerError::storage("Secure sign-in storage is unavailable."));
}

// The start-up check runs in the setup step after the main window exists.
TEST(StartUpCheck, UnapprovedBuildStopsAfterTheMainWindowExists) {
  const std::string production = production_identifier();
  struct Case {
    std::string identifier;
    bool starts;
  };
  // Starting and having a namespace are separate questions: the sandbox starts without one, while
  // other unapproved identifiers are refused.
  for (const Case& c :
       {Case{production, true}, Case{production + ".qualification", true}, Case{production + ".kolvan-reviewer", true},
        Case{production + ".sandbox", true}, Case{"com.example.other", false}, Case{production + ".staging", false}}) {
    TestApp app(c.identifier);
    auto setup = setup_application(app.app());
    EXPECT_EQ(setup.has_value(), c.starts) << c.identifier;
    if (!c.starts) {
      EXPECT_EQ(setup.error(), "This Rilo bundle has no approved credential namespace.");
    }
    // Checked for refused builds as well, which pins the order: the window is made first and a
    // failed check does not take it away.
    EXPECT_NE(app.app().window("main"), nullptr) << c.identifier;
  }
}

TEST(StartUpCheck, RiloHeadlessReportsTheSetupError) {
  // Declared before both processes, so the folder is deleted only after their objects are gone.
  testing::TempDir home;
  testing::HeadlessProcess refused({"--home", home.path(), "--identifier", "com.example.other"});
  auto line = refused.next();
  ASSERT_TRUE(line);
  // The whole line is compared, so the report may hold no other member.
  EXPECT_EQ(*line, (Json{{"setup_error", "This Rilo bundle has no approved credential namespace."}}));
  EXPECT_EQ(refused.wait_exit(), 1);

  // The sandbox build starts, and its storage work gets the message.
  testing::HeadlessProcess sandbox({"--home", home.path(), "--identifier", production_identifier() + ".sandbox"});
  // Saving a workspace needs the credential namespace, so the refusal arrives as the err of
  // request 1 instead of ending the process at start-up.
  sandbox.send({{"id", 1},
                {"cmd", "save_workspace"},
                {"args", {{"data", R"({"schemaVersion":1,"tenantId":"t"})"}, {"scope", "member-1"}}}});
  EXPECT_EQ(sandbox.answer(1), (Json{{"id", 1}, {"err", "This Rilo bundle has no approved credential namespace."}}));
}

}  // namespace
}  // namespace rilo::account_storage
