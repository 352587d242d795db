// The credential store's contract, run against the in-memory store and the
// real Secret Service (gnome-keyring in the private session of
// scripts/with-keyring.sh), plus what only the Secret Service can show:
// items from other tools, a locked collection, no service at all.

#include "account_storage/credential_store.hpp"

#include <cstdio>
#include <cstdlib>

#include "account_storage/secret_service_store.hpp"
#include "common/random.hpp"
#include "test_app.hpp"

namespace rilo::account_storage {

// gtest finds this by argument-dependent lookup, which would miss it inside the unnamed namespace
// below. With it, a failed comparison prints the failure's name.
void PrintTo(StoreFailure kind, std::ostream* out) { *out << store_failure_name(kind); }

namespace {

using testing::keyring_running;

// A fresh service per test: runs never see each other's items.
std::string fresh_service() { return "test-" + random_id() + ".oidc"; }

// If the call succeeds after all, the EXPECT marks the test as failed and PlatformFailure is
// returned only to have a value. A caller that expects PlatformFailure therefore still fails.
StoreFailure failure_of(const StoreResult<std::string>& result) {
  EXPECT_FALSE(result.has_value()) << "unexpected secret";
  return result ? StoreFailure::PlatformFailure : result.error().kind;
}
// Same rule for set and remove, whose results carry no value.
StoreFailure failure_of(const StoreResult<void>& result) {
  EXPECT_FALSE(result.has_value());
  return result ? StoreFailure::PlatformFailure : result.error().kind;
}

// Runs a shell command in the private session (secret-tool, gdbus).
int shell(const std::string& command) { return std::system(command.c_str()); }

// The test parameter: it picks the store that SetUp builds and the suffix of the test's name.
enum class Backend { Memory, SecretService };

// Each test body runs once per backend and sees only the CredentialStore interface, so it may rely
// only on behavior both stores share. When SetUp skips, store_ stays null, but gtest then does not
// run the body.
class CredentialStoreContract : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (GetParam() == Backend::Memory) {
      store_ = std::make_shared<MemoryCredentialStore>();
      return;
    }
    if (!keyring_running()) GTEST_SKIP() << "run through scripts/with-keyring.sh";
    store_ = std::make_shared<SecretServiceStore>();
  }
  std::shared_ptr<CredentialStore> store_;
};

TEST_P(CredentialStoreContract, SetReplaceGetRemove) {
  const std::string service = fresh_service();
  // An absent item is an error of its own kind, so it can't be confused with an empty secret or a
  // broken store.
  EXPECT_EQ(failure_of(store_->get(service, "account-a")), StoreFailure::NoEntry);

  ASSERT_TRUE(store_->set(service, "account-a", "first secret"));
  EXPECT_EQ(MUST(store_->get(service, "account-a")), "first secret");
  // Replacing needs no remove first, and text outside ASCII has to come back unchanged.
  ASSERT_TRUE(store_->set(service, "account-a", "second — ü ✓"));
  EXPECT_EQ(MUST(store_->get(service, "account-a")), "second — ü ✓");

  // Neighbouring addresses are other items.
  EXPECT_EQ(failure_of(store_->get(service, "account-b")), StoreFailure::NoEntry);
  // The second fresh_service() call yields another random service, so only the account name
  // matches here.
  EXPECT_EQ(failure_of(store_->get(fresh_service(), "account-a")), StoreFailure::NoEntry);

  ASSERT_TRUE(store_->remove(service, "account-a"));
  EXPECT_EQ(failure_of(store_->get(service, "account-a")), StoreFailure::NoEntry);
  // Removing is not silent on a missing item: the second remove reports NoEntry.
  EXPECT_EQ(failure_of(store_->remove(service, "account-a")), StoreFailure::NoEntry);
}

TEST_P(CredentialStoreContract, RemovingOneAccountKeepsTheOthers) {
  // Both items share the service, so a remove that matched on the service alone would take the
  // choice with it.
  const std::string service = fresh_service();
  ASSERT_TRUE(store_->set(service, "rilo-workforce-session-v1", "session"));
  ASSERT_TRUE(store_->set(service, "rilo-selected-account-v1", "choice"));
  ASSERT_TRUE(store_->remove(service, "rilo-workforce-session-v1"));
  EXPECT_EQ(MUST(store_->get(service, "rilo-selected-account-v1")), "choice");
}

TEST_P(CredentialStoreContract, EntryHandleAddressesOneItem) {
  const std::string service = fresh_service();
  // The entry writes and the store reads, then the entry removes and reads, which shows that the
  // handle and the plain address reach the same item.
  auto entry = MUST(open_entry(store_, service, "rilo-workspace-cache-key-v1"));
  ASSERT_TRUE(entry.set("key text"));
  EXPECT_EQ(MUST(store_->get(service, "rilo-workspace-cache-key-v1")), "key text");
  ASSERT_TRUE(entry.remove());
  EXPECT_EQ(failure_of(entry.get()), StoreFailure::NoEntry);
}

// The lambda names each instance, giving CredentialStoreContract.SetReplaceGetRemove/Memory
// instead of an index such as /0. gtest requires these names to be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(Backends, CredentialStoreContract, ::testing::Values(Backend::Memory, Backend::SecretService),
                         [](const auto& info) { return info.param == Backend::Memory ? "Memory" : "SecretService"; });

// Each call spoils one argument. The answer is PlatformFailure rather than NoEntry, so a badly
// built address never looks like an account with nothing saved.
TEST(CredentialEntry, CannotBeOpenedWithoutAStoreOrAnAddress) {
  auto store = std::make_shared<MemoryCredentialStore>();
  EXPECT_EQ(open_entry(nullptr, "s", "a").error().kind, StoreFailure::PlatformFailure);
  EXPECT_EQ(open_entry(store, "", "a").error().kind, StoreFailure::PlatformFailure);
  EXPECT_EQ(open_entry(store, "s", "").error().kind, StoreFailure::PlatformFailure);
}

class SecretService : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!keyring_running()) GTEST_SKIP() << "run through scripts/with-keyring.sh";
  }
  // Built together with the fixture, before SetUp can skip, so this constructor runs even where
  // there is no keyring.
  SecretServiceStore store_;
};

TEST_F(SecretService, ItemsOfOtherToolsWithTheSameAttributesAreTheSameItem) {
  const std::string service = fresh_service();
  // service and account are the attributes the store must look up by. printf adds no newline,
  // which could otherwise become part of the secret.
  ASSERT_EQ(shell("printf 'from the tool' | secret-tool store --label=outside service " + service + " account acct"),
            0);
  EXPECT_EQ(MUST(store_.get(service, "acct")), "from the tool");

  // A set replaces that item's secret rather than adding a second item.
  ASSERT_TRUE(store_.set(service, "acct", "replaced"));
  // The shell does the comparison because std::system hands back only a status, not the output.
  EXPECT_EQ(shell("test \"$(secret-tool lookup service " + service + " account acct)\" = replaced"), 0);
  // Counts the "secret = " lines, one for each item found, so 1 rules out a duplicate. 2>&1 lets
  // such a line count on either output stream.
  EXPECT_EQ(shell("test \"$(secret-tool search --all service " + service +
                  " account acct 2>&1"
                  " | grep -c '^secret = ')\" = 1"),
            0);

  ASSERT_TRUE(store_.remove(service, "acct"));
  // secret-tool exits with a nonzero status when nothing matches, so this confirms the removal
  // from outside the store.
  EXPECT_NE(shell("secret-tool lookup service " + service + " account acct >/dev/null"), 0);
}

TEST_F(SecretService, SecretThatIsNotUtf8TextIsAPlatformFailure) {
  const std::string service = fresh_service();
  // The shell's printf turns the octal escapes into the bytes 0xFF 0xFE, neither of which can
  // occur in UTF-8. The item does exist, so NoEntry would be the wrong answer below.
  ASSERT_EQ(shell("printf '\\377\\376' | secret-tool store --label=bad service " + service + " account acct"), 0);
  EXPECT_EQ(failure_of(store_.get(service, "acct")), StoreFailure::PlatformFailure);
}

// Own ctest entry: once locked, the collection stays locked (unlocking needs
// a prompt, which the private session cannot show).
TEST(LockedKeyring, LockedCollectionIsNeverReadAsNothingSaved) {
  if (!keyring_running()) GTEST_SKIP() << "run through scripts/with-keyring.sh";
  SecretServiceStore store;
  const std::string service = fresh_service();
  // Saved before locking, so that the calls below cover both an item that exists and one that does
  // not.
  ASSERT_TRUE(store.set(service, "stored", "kept secret"));
  // Locks the login collection over D-Bus. The test stops if that call fails, because the checks
  // below mean nothing on an open collection.
  ASSERT_EQ(shell("gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets "
                  "--method org.freedesktop.Secret.Service.Lock \"[objectpath '/org/freedesktop/secrets/collection/"
                  "login']\" >/dev/null"),
            0);

  EXPECT_EQ(failure_of(store.get(service, "stored")), StoreFailure::NoStorageAccess);
  // Missing and present items must answer alike while locked. NoEntry here would let a caller
  // believe nothing was saved and start afresh over an existing secret.
  EXPECT_EQ(failure_of(store.get(service, "never-stored")), StoreFailure::NoStorageAccess);
  EXPECT_EQ(failure_of(store.set(service, "stored", "overwrite")), StoreFailure::NoStorageAccess);
  EXPECT_EQ(failure_of(store.set(service, "new", "secret")), StoreFailure::NoStorageAccess);
  EXPECT_EQ(failure_of(store.remove(service, "stored")), StoreFailure::NoStorageAccess);
  EXPECT_EQ(failure_of(store.remove(service, "never-stored")), StoreFailure::NoStorageAccess);
}

// Own ctest entries: a bus without a Secret Service, and no bus at all. The
// calls come back (D-Bus does not start a service) and report no access.
TEST(NoSecretService, EveryCallReportsNoStorageAccess) {
  const char* session = std::getenv("RILO_KEYRING_SESSION");
  // Runs only when the variable is set to something other than "running"; in an ordinary run
  // without the variable it skips.
  if (!session || std::string(session) == "running") GTEST_SKIP() << "run with --bus-only or without a bus";
  SecretServiceStore store;
  EXPECT_EQ(failure_of(store.get("example.rilo.desktop.oidc", "acct")), StoreFailure::NoStorageAccess);
  EXPECT_EQ(failure_of(store.set("example.rilo.desktop.oidc", "acct", "secret")), StoreFailure::NoStorageAccess);
  EXPECT_EQ(failure_of(store.remove("example.rilo.desktop.oidc", "acct")), StoreFailure::NoStorageAccess);
}

}  // namespace
}  // namespace rilo::account_storage
