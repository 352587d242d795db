// Two copies of the program on one workspace, each a rilo-headless process
// with the real Secret Service (run inside scripts/with-keyring.sh): two
// first starts at once, then many saves of the same scope from both.
#include <set>
#include <thread>

#include "account_storage/credential_store.hpp"
#include "account_storage/secret_service_store.hpp"
#include "common/base64.hpp"
#include "support/testing.hpp"
#include "workspace_cache/sealed_file.hpp"

namespace rilo {
namespace {

using testing::HeadlessProcess;
using namespace workspace_cache;

constexpr const char* kBusy = "Rilo's workspace storage is busy. Try again shortly.";
constexpr const char* kNamespace = "example.rilo.desktop.oidc";
constexpr const char* kKeyAccount = "rilo-workspace-cache-key-v1";
constexpr const char* kScope = "member-shared";

bool keyring_running() {
  const char* session = std::getenv("RILO_KEYRING_SESSION");
  return session && std::string(session) == "running";
}

std::string workspace(const std::string& note) {
  return R"({"schemaVersion":1,"tenantId":"tenant-1","note":")" + note + R"("})";
}

// One copy of the program and what it was told.
struct Copy {
  explicit Copy(const std::string& home) : process({"--home", home, "--credentials", "secret-service"}) {}
  Json call(const char* cmd, Json args) {
    Json id = ++next_id;
    process.send(Json{{"id", id}, {"cmd", cmd}, {"args", std::move(args)}});
    return process.answer(id, std::chrono::seconds(60));
  }
  HeadlessProcess process;
  int next_id = 0;
  std::vector<std::string> saved;        // saves answered with success, in order
  std::vector<Json> loads_after_saving;  // load answers once this copy had saved
  std::vector<std::string> other;        // answers that were neither success nor busy
  int busy = 0;
};

class TwoCopies : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!keyring_running()) GTEST_SKIP() << "needs scripts/with-keyring.sh";
    // Items of one keyring session outlive a test: start without a key.
    (void)store_->remove(kNamespace, kKeyAccount);
  }
  std::string sealed_path(const std::string& suffix) {
    return home_ / ("data/example.rilo.desktop/member-workspaces/" + std::string(kScope) + suffix);
  }
  std::optional<std::string> open_file(const std::string& path) {
    auto key_text = store_->get(kNamespace, kKeyAccount);
    if (!key_text) return std::nullopt;
    auto key_bytes = base64url_decode(*key_text);
    if (!key_bytes || key_bytes->size() != 32) return std::nullopt;
    WorkspaceKey key{};
    std::copy(key_bytes->begin(), key_bytes->end(), key.begin());
    std::string bytes = testing::read_file(path);
    return workspace_cache::open_sealed(key, kScope, as_bytes(bytes));
  }

  testing::TempDir home_;
  std::shared_ptr<account_storage::CredentialStore> store_ = std::make_shared<account_storage::SecretServiceStore>();
};

// Both copies start on a store without a key and save the same scope over
// and over, loading after each save. Every failure is the busy sentence
// (tried again until it goes through); one key is made; whatever a copy
// loads is a workspace one of them saved, never nothing; the files left are
// whole.
TEST_F(TwoCopies, FirstStartsAndManySavesOfOneScopeLoseNothing) {
  constexpr int kRounds = 40;
  Copy a(home_.path()), b(home_.path());
  // As the web client would: a busy answer is tried again a moment later.
  auto call = [](Copy& copy, const char* cmd, const Json& args) {
    for (int tries = 1;; ++tries) {
      Json answer = copy.call(cmd, args);
      if (!answer.contains("err") || answer["err"] != kBusy || tries == 2000) return answer;
      ++copy.busy;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
  auto run = [&](Copy& copy, const std::string& name) {
    for (int i = 0; i < kRounds; ++i) {
      std::string text = workspace(name + "-" + std::to_string(i));
      Json saved = call(copy, "save_workspace", {{"data", text}, {"scope", kScope}});
      if (saved.contains("ok"))
        copy.saved.push_back(text);
      else
        copy.other.push_back(saved.dump());
      Json loaded = call(copy, "load_workspace", {{"scope", kScope}});
      if (!loaded.contains("ok"))
        copy.other.push_back(loaded.dump());
      else if (!copy.saved.empty())
        copy.loads_after_saving.push_back(loaded["ok"]);
    }
  };
  std::thread first([&] { run(a, "a"); });
  std::thread second([&] { run(b, "b"); });
  first.join();
  second.join();

  EXPECT_TRUE(a.other.empty()) << ::testing::PrintToString(a.other);
  EXPECT_TRUE(b.other.empty()) << ::testing::PrintToString(b.other);
  ASSERT_FALSE(a.saved.empty());
  ASSERT_FALSE(b.saved.empty());
  std::set<std::string> saved(a.saved.begin(), a.saved.end());
  saved.insert(b.saved.begin(), b.saved.end());
  for (const Copy* copy : {&a, &b})
    for (const Json& loaded : copy->loads_after_saving) {
      ASSERT_TRUE(loaded.is_string()) << "a copy lost what was saved: " << loaded.dump();
      EXPECT_TRUE(saved.contains(loaded.get<std::string>())) << loaded.dump();
    }

  // The last word is one copy's last successful save, and a third start
  // (with the key from the store) reads it; the backup is whole too.
  Copy third(home_.path());
  Json last = third.call("load_workspace", {{"scope", kScope}});
  ASSERT_TRUE(last.contains("ok") && last["ok"].is_string()) << last.dump();
  EXPECT_TRUE(last["ok"] == a.saved.back() || last["ok"] == b.saved.back()) << last.dump();
  EXPECT_EQ(open_file(sealed_path(".sealed")), last["ok"].get<std::string>());
  auto backup = open_file(sealed_path(".sealed.backup"));
  ASSERT_TRUE(backup.has_value());
  EXPECT_TRUE(saved.contains(*backup));
  EXPECT_FALSE(testing::path_exists(sealed_path(".sealed.pending")));
  std::cout << "busy answers, tried again: " << a.busy << " and " << b.busy << "\n";
}

}  // namespace
}  // namespace rilo
