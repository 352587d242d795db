// The workspace files: scope rule, size limit, layouts, backups, migration of
// plain text, damaged files, purge, and that a failed save loses nothing.

#include <sys/stat.h>

#include <filesystem>

#include "account_storage/credential_store.hpp"
#include "common/base64.hpp"
#include "support/testing.hpp"
#include "workspace_cache/sealed_file.hpp"
#include "workspace_cache/workspace_store.hpp"

namespace rilo::workspace_cache {
namespace {

using account_storage::MemoryCredentialStore;
using account_storage::StoreFailure;
using testing::path_exists;
using testing::read_file;
using testing::write_file;

constexpr const char* kNamespace = "example.rilo.desktop.oidc";

std::string workspace(const std::string& note) {
  return R"({"schemaVersion":1,"tenantId":"tenant-1","note":")" + note + R"("})";
}

class WorkspaceStore : public ::testing::Test {
 protected:
  WorkspaceContext context() { return {data_, std::string(kNamespace), store_}; }
  std::optional<std::string> load(const std::optional<std::string>& scope) {
    return MUST(load_workspace(context(), lock_, scope));
  }
  void save(const std::string& data, const std::optional<std::string>& scope) {
    auto saved = save_workspace(context(), lock_, data, scope);
    ASSERT_TRUE(saved) << saved.error();
  }
  std::string member(const std::string& name) { return data_ + "/member-workspaces/" + name; }
  std::string sample(const std::string& name) { return data_ + "/" + name; }
  // Opens a sealed file with the key the store holds.
  std::optional<std::string> open_file(const std::string& path, const std::string& scope) {
    auto key_text = MUST(store_->get(kNamespace, "rilo-workspace-cache-key-v1"));
    auto key_bytes = *base64url_decode(key_text);
    WorkspaceKey key{};
    std::copy(key_bytes.begin(), key_bytes.end(), key.begin());
    std::string bytes = read_file(path);
    return open_sealed(key, scope, as_bytes(bytes));
  }

  testing::TempDir home_;
  std::string data_ = home_ / "data/example.rilo.desktop";
  std::shared_ptr<MemoryCredentialStore> store_ = std::make_shared<MemoryCredentialStore>();
  WorkspaceLock lock_;
};

TEST_F(WorkspaceStore, ScopeRule) {
  const std::string longest = "member-" + std::string(1016, 'a');
  ASSERT_EQ(longest.size(), 1023u);
  for (const std::string& scope : {std::string("member-"), std::string("member-Ab9_-%2F"), longest}) {
    EXPECT_EQ(load_workspace(context(), lock_, scope), std::nullopt) << scope;
  }
  EXPECT_TRUE(std::filesystem::is_directory(data_ + "/member-workspaces"));

  for (const std::string& scope : {std::string("member"), std::string("Member-1"), std::string("member-a/b"),
                                  std::string("member-caf\xc3\xa9"), std::string("member-a.b"), std::string("member-a b"),
                                  std::string("../member-1"), std::string(""), longest + "a"}) {
    EXPECT_EQ(load_workspace(context(), lock_, scope), fail("Invalid workspace cache scope.")) << scope;
    EXPECT_EQ(save_workspace(context(), lock_, workspace("x"), scope), fail("Invalid workspace cache scope."))
        << scope;
  }
}

TEST_F(WorkspaceStore, NothingStoredLoadsAsNull) {
  EXPECT_EQ(load(std::nullopt), std::nullopt);
  EXPECT_TRUE(std::filesystem::is_directory(data_));
  EXPECT_EQ(load("member-1"), std::nullopt);
}

TEST_F(WorkspaceStore, SizeLimitIsCheckedBeforeParsing) {
  const std::size_t limit = 15'728'640;
  std::string exact = workspace("");
  exact.insert(exact.size() - 2, limit - exact.size(), 'x');
  ASSERT_EQ(exact.size(), limit);
  save(exact, "member-1");
  EXPECT_EQ(load("member-1"), exact);
  save(exact, std::nullopt);
  EXPECT_EQ(load(std::nullopt), exact);

  std::string over = exact;
  over.insert(over.size() - 2, "x");
  EXPECT_EQ(save_workspace(context(), lock_, over, "member-1"), fail("Sample workspace exceeds the local storage limit."));
  // Not JSON at all, and still the size is what is reported.
  EXPECT_EQ(save_workspace(context(), lock_, std::string(limit + 1, '{'), std::nullopt),
            fail("Sample workspace exceeds the local storage limit."));
  EXPECT_EQ(load("member-1"), exact);
}

TEST_F(WorkspaceStore, RefusedTextsAreNotStored) {
  struct Case {
    std::string data;
    std::string error;
  };
  const Case cases[] = {
      {R"({"schemaVersion":1.0,"tenantId":"t"})", "Unsupported sample workspace."},
      {R"({"schemaVersion":"1","tenantId":"t"})", "Unsupported sample workspace."},
      {R"({"schemaVersion":2,"tenantId":"t"})", "Unsupported sample workspace."},
      {R"({"schemaVersion":1,"tenantId":3})", "Unsupported sample workspace."},
      {"{\n\"schemaVersion\": 1,\n\"tenantId\": }", "expected value at line 3 column 13"},
  };
  for (const auto& c : cases) {
    for (const auto& scope : {std::optional<std::string>(), std::optional<std::string>("member-1")}) {
      EXPECT_EQ(save_workspace(context(), lock_, c.data, scope), fail(c.error)) << c.data;
    }
  }
  EXPECT_EQ(load(std::nullopt), std::nullopt);
  EXPECT_EQ(load("member-1"), std::nullopt);
  EXPECT_EQ(store_->size(), 0u);  // refused before any key was made
}

TEST_F(WorkspaceStore, TextIsStoredByteForByte) {
  const std::string text = "  {\"tenantId\":\"t\" ,  \"schemaVersion\":1,\n\"z\":1.50, \"a\":\"\\u00e9\"}\n";
  save(text, "member-1");
  save(text, std::nullopt);
  EXPECT_EQ(load("member-1"), text);
  EXPECT_EQ(load(std::nullopt), text);
  EXPECT_EQ(read_file(sample("sample-workspace-v1.json")), text);
}

TEST_F(WorkspaceStore, SecondSaveKeepsTheFirstAsBackup) {
  save(workspace("first"), "member-1");
  save(workspace("second"), "member-1");
  EXPECT_EQ(open_file(member("member-1.sealed"), "member-1"), workspace("second"));
  EXPECT_EQ(open_file(member("member-1.sealed.backup"), "member-1"), workspace("first"));
  EXPECT_FALSE(path_exists(member("member-1.sealed.pending")));

  save(workspace("first"), std::nullopt);
  save(workspace("second"), std::nullopt);
  EXPECT_EQ(read_file(sample("sample-workspace-v1.json")), workspace("second"));
  EXPECT_EQ(read_file(sample("sample-workspace-v1.backup.json")), workspace("first"));
  EXPECT_FALSE(path_exists(sample("sample-workspace-v1.pending")));
}

TEST_F(WorkspaceStore, LegacyPlainTextIsMigratedOnFirstLoad) {
  ASSERT_EQ(load("member-1"), std::nullopt);  // makes the member directory
  const std::string legacy = R"({"schemaVersion":1,"tenantId":"t","legacy":true})";
  write_file(member("member-1.json"), legacy);
  write_file(member("member-1.backup.json"), "older");
  write_file(member("member-1.pending"), "half");

  EXPECT_EQ(load("member-1"), legacy);
  EXPECT_EQ(open_file(member("member-1.sealed"), "member-1"), legacy);
  for (const char* gone : {"member-1.json", "member-1.backup.json", "member-1.pending"})
    EXPECT_FALSE(path_exists(member(gone))) << gone;
  EXPECT_EQ(load("member-1"), legacy);
}

TEST_F(WorkspaceStore, LegacyPlainTextStaysWhenThereIsNoKey) {
  ASSERT_EQ(load("member-1"), std::nullopt);
  write_file(member("member-1.json"), workspace("legacy"));
  store_->fail(MemoryCredentialStore::Operation::Get, StoreFailure::NoStorageAccess);
  EXPECT_EQ(load("member-1"), workspace("legacy"));
  EXPECT_TRUE(path_exists(member("member-1.json")));
  EXPECT_FALSE(path_exists(member("member-1.sealed")));

  write_file(member("member-2.json"), "\xff not text");
  EXPECT_EQ(load_workspace(context(), lock_, "member-2"),
            fail("Invalid or incomplete multibyte or wide character (os error 84)"));
}

TEST_F(WorkspaceStore, SealedFileThatDoesNotOpenLoadsAsNullAndStays) {
  save(workspace("one"), "member-1");
  write_file(member("member-1.json"), workspace("plain text must not be answered"));
  std::string sealed = read_file(member("member-1.sealed"));
  write_file(member("member-1.sealed"), sealed.substr(0, 20));
  EXPECT_EQ(load("member-1"), std::nullopt);
  EXPECT_EQ(read_file(member("member-1.sealed")), sealed.substr(0, 20));

  // Sealed for another scope: renamed files do not open either.
  save(workspace("two"), "member-2");
  std::filesystem::rename(member("member-2.sealed"), member("member-3.sealed"));
  EXPECT_EQ(load("member-3"), std::nullopt);

  // A good save replaces the damaged file.
  save(workspace("three"), "member-1");
  EXPECT_EQ(load("member-1"), workspace("three"));
  EXPECT_FALSE(path_exists(member("member-1.json")));
}

TEST_F(WorkspaceStore, KeyProblemsLoadAsNullAndRefuseTheSave) {
  save(workspace("kept"), "member-1");
  // A fresh run whose stored key was damaged outside the program.
  ASSERT_TRUE(store_->set(kNamespace, "rilo-workspace-cache-key-v1", "damaged"));
  WorkspaceLock fresh;
  EXPECT_EQ(load_workspace(context(), fresh, "member-1"), std::nullopt);
  EXPECT_EQ(save_workspace(context(), fresh, workspace("new"), "member-1"), fail("Workspace cache key is invalid."));

  WorkspaceContext sandbox{data_, fail("This Rilo bundle has no approved credential namespace."), store_};
  WorkspaceLock another;
  EXPECT_EQ(load_workspace(sandbox, another, "member-1"), std::nullopt);
  EXPECT_EQ(save_workspace(sandbox, another, workspace("new"), "member-1"),
            fail("This Rilo bundle has no approved credential namespace."));
  // The unscoped sample needs no key.
  EXPECT_TRUE(save_workspace(sandbox, another, workspace("sample"), std::nullopt));
}

TEST_F(WorkspaceStore, FailedSaveKeepsTheWorkspaceThatWasThere) {
  save(workspace("kept"), "member-1");
  save(workspace("kept"), std::nullopt);
  ASSERT_EQ(::mkdir(member("member-1.sealed.pending").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(sample("sample-workspace-v1.pending").c_str(), 0700), 0);

  EXPECT_EQ(save_workspace(context(), lock_, workspace("lost"), "member-1"), fail("Is a directory (os error 21)"));
  EXPECT_EQ(save_workspace(context(), lock_, workspace("lost"), std::nullopt), fail("Is a directory (os error 21)"));
  EXPECT_EQ(load("member-1"), workspace("kept"));
  EXPECT_EQ(load(std::nullopt), workspace("kept"));
}

TEST_F(WorkspaceStore, PlainCopyThatCannotBeRemovedIsReported) {
  ASSERT_EQ(load("member-1"), std::nullopt);
  ASSERT_EQ(::mkdir(member("member-1.backup.json").c_str(), 0700), 0);
  EXPECT_EQ(save_workspace(context(), lock_, workspace("x"), "member-1"),
            fail("The previous workspace copy could not be removed."));
}

TEST_F(WorkspaceStore, PurgeRemovesEveryFileButKeepsTheKey) {
  EXPECT_TRUE(purge_workspaces(context(), lock_));  // nothing there yet
  save(workspace("a"), std::nullopt);
  save(workspace("b"), std::nullopt);
  save(workspace("c"), "member-1");
  save(workspace("d"), "member-2");
  const std::string key = MUST(store_->get(kNamespace, "rilo-workspace-cache-key-v1"));

  EXPECT_TRUE(purge_workspaces(context(), lock_));
  EXPECT_FALSE(path_exists(sample("sample-workspace-v1.json")));
  EXPECT_FALSE(path_exists(sample("sample-workspace-v1.backup.json")));
  EXPECT_FALSE(path_exists(data_ + "/member-workspaces"));
  EXPECT_EQ(load(std::nullopt), std::nullopt);
  EXPECT_EQ(load("member-1"), std::nullopt);
  EXPECT_EQ(load("member-2"), std::nullopt);

  save(workspace("e"), "member-3");
  EXPECT_EQ(MUST(store_->get(kNamespace, "rilo-workspace-cache-key-v1")), key);
  EXPECT_EQ(load("member-3"), workspace("e"));
}

TEST_F(WorkspaceStore, BrokenLockIsReported) {
  {
    auto held = MUST(lock_.lock());
    held.poison();
  }
  const auto broken = fail("poisoned lock: another task failed inside");
  EXPECT_EQ(load_workspace(context(), lock_, "member-1"), broken);
  EXPECT_EQ(save_workspace(context(), lock_, workspace("x"), std::nullopt), broken);
  EXPECT_EQ(purge_workspaces(context(), lock_), broken);
}

TEST_F(WorkspaceStore, HostFolderErrorIsPassedOn) {
  WorkspaceContext no_folder{fail("the host has no data folder"), std::string(kNamespace), store_};
  EXPECT_EQ(load_workspace(no_folder, lock_, std::nullopt), fail("the host has no data folder"));
  EXPECT_EQ(save_workspace(no_folder, lock_, workspace("x"), "member-1"), fail("the host has no data folder"));
  EXPECT_EQ(purge_workspaces(no_folder, lock_), fail("the host has no data folder"));
}

}  // namespace
}  // namespace rilo::workspace_cache
