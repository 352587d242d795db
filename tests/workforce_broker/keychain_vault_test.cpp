// KeychainVault against the real Secret Service (run inside
// scripts/with-keyring.sh) and its lock file against another process.
#include "workforce_broker/keychain_vault.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <vector>

#include "account_storage/account_storage.hpp"
#include "account_storage/credential_store.hpp"
#include "account_storage/secret_service_store.hpp"
#include "account_storage/store_choice.hpp"
#include "core/config.hpp"
#include "main/assembly.hpp"
#include "platform/headless/headless_host.hpp"
#include "support/testing.hpp"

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
  const std::string& home() const { return home_.path(); }
  std::string lock_path() { return host_->data_dir().value() + "/account-session.lock"; }

 private:
  TempDir home_;
  std::unique_ptr<platform::headless::HeadlessHost> host_;
};

// A child process whose standard output is read as lines.
class ChildLines {
 public:
  explicit ChildLines(std::vector<std::string> argv) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    // Everything the child needs is made before the fork: the parent has
    // threads (the Secret Service client's), so the child may not allocate.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = out[0];
  }
  ~ChildLines() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  std::optional<std::string> next(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto at = buffer_.find('\n'); at != std::string::npos) {
        std::string line = buffer_.substr(0, at);
        buffer_.erase(0, at + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  int wait_exit() {
    int status = 0;
    if (pid_ <= 0 || ::waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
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
  struct stat st {};
  ASSERT_EQ(::stat(host_->lock_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Two copies of the program rotating the one saved token at the same time,
// as two windows' brokers do after their refreshes. Every rotation that was
// answered with success continues the one before it (none is lost to the
// other copy), the saved token is the last of that chain, and every refusal
// is the busy sentence or the session-changed code word (the other copy
// rotated between this copy's read and its rotation).
TEST_F(SecretServiceVaultTest, TwoCopiesRotatingAtOnceLoseNoRotation) {
  KeychainVault vault(host_->app());
  ASSERT_TRUE(vault.save(kA).has_value());
  constexpr int kRounds = 60;
  const std::string home = host_->home();
  std::vector<std::unique_ptr<ChildLines>> copies;
  for (int i = 0; i < 2; ++i)
    copies.push_back(
        std::make_unique<ChildLines>(std::vector<std::string>{RILO_VAULT_ROTATOR, home, std::to_string(kRounds)}));

  std::map<std::string, std::string> rotated;  // from -> to
  int refused = 0;
  for (auto& copy : copies) {
    for (int i = 0; i < kRounds; ++i) {
      auto line = copy->next(std::chrono::seconds(60));
      ASSERT_TRUE(line) << "a copy stopped answering";
      Json outcome = parse_json(*line).value();
      if (outcome.contains("err")) {
        ++refused;
        EXPECT_TRUE(outcome["err"] == kBusy || outcome["err"] == "ACCOUNT_SESSION_CHANGED") << outcome.dump();
        continue;
      }
      auto from = outcome["from"].get<std::string>();
      EXPECT_FALSE(rotated.contains(from)) << "two rotations from one token";
      rotated[from] = outcome["to"].get<std::string>();
    }
    EXPECT_EQ(copy->wait_exit(), 0);
  }
  std::string token = kA;
  std::size_t followed = 0;
  while (rotated.contains(token)) {
    token = rotated[token];
    ++followed;
  }
  EXPECT_EQ(followed, rotated.size()) << "a rotation was lost";
  EXPECT_EQ(vault.read().value(), token);
  EXPECT_GT(rotated.size(), 0u);
  std::cout << rotated.size() << " rotations, " << refused << " refusals\n";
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
