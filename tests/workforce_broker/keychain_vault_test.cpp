// KeychainVault against the real Secret Service (run inside
// scripts/with-keyring.sh) and its lock file against another process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "account_storage/account_storage.hpp"
#include "account_storage/credential_store.hpp"
#include "account_storage/secret_service_store.hpp"
#include "account_storage/store_choice.hpp"
#include "main/assembly.hpp"
#include "core/config.hpp"
#include "platform/headless/headless_host.hpp"
#include "support/testing.hpp"
#include "workforce_broker/keychain_vault.hpp"

namespace rilo {
namespace {

using namespace core;
using namespace main;
using namespace workforce_broker;


using account_storage::MemoryCredentialStore;
using account_storage::StoreFailure;
using testing::TempDir;

const std::string kA = std::string(42, 'a') + "A";
const std::string kB = std::string(42, 'b') + "B";
const std::string kC = std::string(42, 'c') + "C";
constexpr const char* kBusy = "Secure sign-in storage is busy. Try again shortly.";
constexpr const char* kInvalid = "Invalid account session.";

// An application (not running) whose storage lives in a fresh folder and in
// the given credential store.
class VaultHost {
 public:
  VaultHost(std::shared_ptr<account_storage::CredentialStore> store, std::string identifier = "") {
    Config config = Config::from_build_settings();
    // A per-test identifier would not be approved; keep the production one
    // and separate the runs by the store and the folder instead.
    config.set_identifier(identifier.empty() ? config.setting("PRODUCTION_IDENTIFIER") : identifier);
    auto definition = assemble_application(std::make_shared<const Config>(std::move(config)));
    account_storage::use_credential_store(definition, std::move(store));
    host_ = std::make_unique<platform::headless::HeadlessHost>(std::move(definition),
                                                               platform::headless::HeadlessOptions{home_.path()});
  }
  platform::App& app() { return *host_; }
  std::string lock_path() { return host_->data_dir().value() + "/account-session.lock"; }

 private:
  TempDir home_;
  std::unique_ptr<platform::headless::HeadlessHost> host_;
};

bool keyring_running() {
  const char* session = std::getenv("RILO_KEYRING_SESSION");
  return session && std::string(session) == "running";
}

class SecretServiceVaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!keyring_running()) GTEST_SKIP() << "needs scripts/with-keyring.sh";
    store_ = account_storage::platform_credential_store();
    host_ = std::make_unique<VaultHost>(store_);
    // Items of one keyring session outlive a test: start from none.
    (void)KeychainVault(host_->app()).clear_current(kA, kB);
    auto left = KeychainVault(host_->app()).read();
    if (left && *left) (void)KeychainVault(host_->app()).clear_current(**left, std::nullopt);
  }
  std::shared_ptr<account_storage::CredentialStore> store_;
  std::unique_ptr<VaultHost> host_;
};

TEST_F(SecretServiceVaultTest, CompareAndSwapOnTheRealStore) {
  KeychainVault vault(host_->app());
  EXPECT_EQ(vault.read().value(), std::nullopt);
  EXPECT_EQ(vault.rotate(kA, kB).error(), "ACCOUNT_SESSION_CHANGED");  // nothing saved

  ASSERT_TRUE(vault.save(kA).has_value());
  EXPECT_EQ(vault.read().value(), kA);
  // The item is where the rest of the program looks for it.
  auto entry = account_storage::account_credential(host_->app()).value();
  EXPECT_EQ(entry.account(), "rilo-workforce-session-v1");
  EXPECT_EQ(entry.service(), "example.rilo.desktop.oidc");
  EXPECT_EQ(entry.get().value(), kA);

  EXPECT_EQ(vault.rotate(kA, kB).value(), true);
  EXPECT_EQ(vault.read().value(), kB);
  EXPECT_EQ(vault.rotate(kA, kB).value(), true);  // already rotated: no change
  EXPECT_EQ(vault.read().value(), kB);
  EXPECT_EQ(vault.rotate(kA, kC).error(), "ACCOUNT_SESSION_CHANGED");
  EXPECT_EQ(vault.read().value(), kB);

  EXPECT_EQ(vault.clear_current(kA, kC).value(), false);  // matches neither: stays
  EXPECT_EQ(vault.read().value(), kB);
  EXPECT_EQ(vault.clear_current(kA, kB).value(), true);  // the second one matches
  EXPECT_EQ(vault.read().value(), std::nullopt);
  EXPECT_EQ(vault.clear_current(kA, std::nullopt).value(), true);  // nothing there

  // The lock file is the only file, and it is empty.
  struct stat st{};
  ASSERT_EQ(::stat(host_->lock_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SecretServiceVaultTest, ReadTakesWhateverIsSaved) {
  auto entry = account_storage::account_credential(host_->app()).value();
  ASSERT_TRUE(entry.set("not a token").has_value());
  KeychainVault vault(host_->app());
  EXPECT_EQ(vault.read().value(), "not a token");
  EXPECT_EQ(vault.clear_current("not a token", std::nullopt).value(), true);
}

TEST(KeychainVault, InvalidSecretsAreRefusedBeforeTheLockFile) {
  auto store = std::make_shared<MemoryCredentialStore>();
  VaultHost host(store);
  KeychainVault vault(host.app());
  for (const std::string& bad : {kA + "A", kA.substr(1), std::string(42, 'a') + "+", std::string(42, 'a') + "/"}) {
    EXPECT_EQ(vault.save(bad).error(), kInvalid) << bad;
    EXPECT_EQ(vault.rotate(kA, bad).error(), kInvalid) << bad;
    EXPECT_EQ(vault.rotate(bad, kA).error(), kInvalid) << bad;
  }
  EXPECT_FALSE(testing::path_exists(host.lock_path()));
  EXPECT_EQ(store->size(), 0u);
}

TEST(KeychainVault, StoreFailuresLeaveTheItem) {
  auto store = std::make_shared<MemoryCredentialStore>();
  VaultHost host(store);
  KeychainVault vault(host.app());
  ASSERT_TRUE(vault.save(kA).has_value());

  store->fail(MemoryCredentialStore::Operation::Set, StoreFailure::NoStorageAccess);
  EXPECT_EQ(vault.save(kB).error(), "Secure sign-in storage is unavailable.");
  EXPECT_EQ(vault.rotate(kA, kB).error(), "Secure sign-in storage is unavailable.");
  store->fail(MemoryCredentialStore::Operation::Set, std::nullopt);
  EXPECT_EQ(vault.read().value(), kA);

  // Deleted by someone else between the read and the delete: still gone.
  store->fail(MemoryCredentialStore::Operation::Remove, StoreFailure::NoEntry);
  EXPECT_EQ(vault.clear_current(kA, std::nullopt).value(), true);
  store->fail(MemoryCredentialStore::Operation::Remove, StoreFailure::PlatformFailure);
  EXPECT_EQ(vault.clear_current(kA, std::nullopt).error(), "Secure sign-in storage is unavailable.");
  store->fail(MemoryCredentialStore::Operation::Remove, std::nullopt);

  store->fail(MemoryCredentialStore::Operation::Get, StoreFailure::NoStorageAccess);
  EXPECT_EQ(vault.read().error(), "Secure sign-in storage is unavailable.");
  EXPECT_EQ(vault.rotate(kA, kB).error(), "Secure sign-in storage is unavailable.");
  EXPECT_EQ(vault.clear_current(kA, std::nullopt).error(), "Secure sign-in storage is unavailable.");
  store->fail(MemoryCredentialStore::Operation::Get, std::nullopt);
  EXPECT_EQ(vault.read().value(), kA);
}

TEST(KeychainVault, BuildWithoutNamespaceCannotUseTheVault) {
  auto store = std::make_shared<MemoryCredentialStore>();
  VaultHost host(store, Config::from_build_settings().setting("PRODUCTION_IDENTIFIER") + ".sandbox");
  KeychainVault vault(host.app());
  const std::string no_namespace = "This Rilo bundle has no approved credential namespace.";
  EXPECT_EQ(vault.read().error(), no_namespace);
  EXPECT_EQ(vault.save(kA).error(), no_namespace);
  EXPECT_EQ(vault.rotate(kA, kB).error(), no_namespace);
  EXPECT_EQ(vault.clear_current(kA, std::nullopt).error(), no_namespace);
  EXPECT_FALSE(testing::path_exists(host.lock_path()));
}

TEST(KeychainVault, LockHeldByAnotherProcessMakesEveryOperationBusy) {
  auto store = std::make_shared<MemoryCredentialStore>();
  VaultHost host(store);
  KeychainVault vault(host.app());
  ASSERT_TRUE(vault.save(kA).has_value());  // creates the lock file

  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const std::string path = host.lock_path();
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    int fd = ::open(path.c_str(), O_RDWR);
    char byte = (fd >= 0 && ::flock(fd, LOCK_EX) == 0) ? 'y' : 'n';
    (void)!::write(ready[1], &byte, 1);
    (void)!::read(release[0], &byte, 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'y');

  EXPECT_EQ(vault.read().error(), kBusy);
  EXPECT_EQ(vault.save(kB).error(), kBusy);
  EXPECT_EQ(vault.rotate(kA, kB).error(), kBusy);
  EXPECT_EQ(vault.clear_current(kA, std::nullopt).error(), kBusy);
  EXPECT_EQ(store->get("example.rilo.desktop.oidc", "rilo-workforce-session-v1").value(), kA);

  ::close(release[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(ready[0]);
  EXPECT_EQ(vault.rotate(kA, kB).value(), true);  // free again
}

}  // namespace
}  // namespace rilo
