// The workspace files: scope rule, size limit, layouts, backups, migration of
// plain text, damaged files, purge, and that a failed save loses nothing.

#include "workspace_cache/workspace_store.hpp"

#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <thread>

#include "account_storage/credential_store.hpp"
#include "common/base64.hpp"
#include "common/sys.hpp"
#include "support/testing.hpp"
#include "workspace_cache/sealed_file.hpp"
#include "workspace_cache/workspace_json.hpp"

namespace rilo::workspace_cache {
namespace {

using account_storage::MemoryCredentialStore;
using account_storage::StoreFailure;
using testing::path_exists;
using testing::read_file;
using testing::write_file;

constexpr const char* kNamespace = "example.rilo.desktop.oidc";

// The note goes in unescaped, so it must not hold quotes or backslashes. It is the last field,
// which lets tests lengthen it just before the final two characters.
std::string workspace(const std::string& note) {
  return R"({"schemaVersion":1,"tenantId":"tenant-1","note":")" + note + R"("})";
}

// Each test gets its own folder, in-memory key store and lock. Tests that need a second start of
// the program on the same data make another WorkspaceLock beside lock_ and keep the folder and the
// store.
class WorkspaceStore : public ::testing::Test {
 protected:
  WorkspaceContext context() { return {data_, std::string(kNamespace), store_}; }
  // For loads that should succeed; no value means there was no workspace to answer with. Tests
  // that expect an error call load_workspace themselves and compare the whole result.
  std::optional<std::string> load(const std::optional<std::string>& scope) {
    return MUST(load_workspace(context(), lock_, scope));
  }
  void save(const std::string& data, const std::optional<std::string>& scope) {
    // A failed ASSERT leaves this helper only, and the calling test runs on, so later checks in
    // that test may fail as a consequence.
    auto saved = save_workspace(context(), lock_, data, scope);
    ASSERT_TRUE(saved) << saved.error();
  }
  std::string member(const std::string& name) { return data_ + "/member-workspaces/" + name; }
  std::string sample(const std::string& name) { return data_ + "/" + name; }
  // Opens a sealed file with the key the store holds.
  std::optional<std::string> open_file(const std::string& path, const std::string& scope) {
    // The key comes from the store and not through lock_, so this shows what is really on disk,
    // backups included, without the fallbacks of load_workspace.
    auto key_text = MUST(store_->get(kNamespace, "rilo-workspace-cache-key-v1"));
    auto key_bytes = *base64url_decode(key_text);
    WorkspaceKey key{};
    std::copy(key_bytes.begin(), key_bytes.end(), key.begin());
    std::string bytes = read_file(path);
    // The scope has to be the one the file was sealed for; a backup opens with the same scope as
    // the current file.
    return open_sealed(key, scope, as_bytes(bytes));
  }

  testing::TempDir home_;
  // Built from home_, so it must stay declared after it.
  std::string data_ = home_ / "data/example.rilo.desktop";
  std::shared_ptr<MemoryCredentialStore> store_ = std::make_shared<MemoryCredentialStore>();
  WorkspaceLock lock_;
};

TEST_F(WorkspaceStore, ScopeRule) {
  // The prefix has 7 characters and 1016 more make 1023, the longest scope accepted. The refused
  // list below adds one more to reach 1024.
  const std::string longest = "member-" + std::string(1016, 'a');
  ASSERT_EQ(longest.size(), 1023u);
  for (const std::string& scope : {std::string("member-"), std::string("member-Ab9_-%2F"), longest}) {
    // An accepted scope with nothing stored is a success without a value, which differs from the
    // error a refused scope gives.
    EXPECT_EQ(load_workspace(context(), lock_, scope), std::nullopt) << scope;
  }
  // A load alone already makes the member directory; other tests rely on this before they put
  // files in it.
  EXPECT_TRUE(std::filesystem::is_directory(data_ + "/member-workspaces"));

  // The scope becomes part of a file name, so slashes and dots are refused, as are spaces and
  // non-ASCII letters. The prefix must match in case and include its dash.
  for (const std::string& scope :
       {std::string("member"), std::string("Member-1"), std::string("member-a/b"), std::string("member-caf\xc3\xa9"),
        std::string("member-a.b"), std::string("member-a b"), std::string("../member-1"), std::string(""),
        longest + "a"}) {
    EXPECT_EQ(load_workspace(context(), lock_, scope), fail("Invalid workspace cache scope.")) << scope;
    EXPECT_EQ(save_workspace(context(), lock_, workspace("x"), scope), fail("Invalid workspace cache scope.")) << scope;
  }
}

TEST_F(WorkspaceStore, NothingStoredLoadsAsNull) {
  EXPECT_EQ(load(std::nullopt), std::nullopt);
  EXPECT_TRUE(std::filesystem::is_directory(data_));
  EXPECT_EQ(load("member-1"), std::nullopt);
}

TEST_F(WorkspaceStore, SizeLimitIsCheckedBeforeParsing) {
  // 15 times 1024 times 1024 bytes.
  const std::size_t limit = 15'728'640;
  std::string exact = workspace("");
  // Fills the empty note, just before the closing quote and brace, with as many bytes as are still
  // lacking, so the text stays valid JSON and has exactly the limit's size.
  exact.insert(exact.size() - 2, limit - exact.size(), 'x');
  ASSERT_EQ(exact.size(), limit);
  save(exact, "member-1");
  EXPECT_EQ(load("member-1"), exact);
  save(exact, std::nullopt);
  EXPECT_EQ(load(std::nullopt), exact);

  std::string over = exact;
  over.insert(over.size() - 2, "x");
  EXPECT_EQ(save_workspace(context(), lock_, over, "member-1"),
            fail("Sample workspace exceeds the local storage limit."));
  // Not JSON at all, and still the size is what is reported.
  EXPECT_EQ(save_workspace(context(), lock_, std::string(limit + 1, '{'), std::nullopt),
            fail("Sample workspace exceeds the local storage limit."));
  // The refused save one byte over the limit left the stored workspace as it was.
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
    // Both layouts run the same check: without a scope the file is plain text, with one it is
    // sealed.
    for (const auto& scope : {std::optional<std::string>(), std::optional<std::string>("member-1")}) {
      EXPECT_EQ(save_workspace(context(), lock_, c.data, scope), fail(c.error)) << c.data;
    }
  }
  EXPECT_EQ(load(std::nullopt), std::nullopt);
  EXPECT_EQ(load("member-1"), std::nullopt);
  EXPECT_EQ(store_->size(), 0u);  // refused before any key was made
}

TEST_F(WorkspaceStore, TextIsStoredByteForByte) {
  // The odd spacing, the key order, 1.50, the escape and the final line break would not all
  // survive if the text were parsed and written out again.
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
  // Sealed files cannot be compared as text, so they are opened first; the unscoped ones below are
  // read directly.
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
  // Neither this nor the pending file holds a workspace. Only member-1.json is taken over, and the
  // other two are just removed.
  write_file(member("member-1.backup.json"), "older");
  write_file(member("member-1.pending"), "half");

  EXPECT_EQ(load("member-1"), legacy);
  EXPECT_EQ(open_file(member("member-1.sealed"), "member-1"), legacy);
  for (const char* gone : {"member-1.json", "member-1.backup.json", "member-1.pending"})
    EXPECT_FALSE(path_exists(member(gone))) << gone;
  // The plain file is gone by now, so this answer comes from the sealed file.
  EXPECT_EQ(load("member-1"), legacy);
}

TEST_F(WorkspaceStore, LegacyPlainTextStaysWhenThereIsNoKey) {
  ASSERT_EQ(load("member-1"), std::nullopt);
  write_file(member("member-1.json"), workspace("legacy"));
  // Without a key the text cannot be sealed. The load still answers it and must keep the plain
  // file, which is the only copy.
  store_->fail(MemoryCredentialStore::Operation::Get, StoreFailure::NoStorageAccess);
  EXPECT_EQ(load("member-1"), workspace("legacy"));
  EXPECT_TRUE(path_exists(member("member-1.json")));
  EXPECT_FALSE(path_exists(member("member-1.sealed")));

  // A byte of 0xff occurs nowhere in UTF-8. Such a plain file is reported as an error rather than
  // as nothing stored.
  write_file(member("member-2.json"), "\xff not text");
  EXPECT_EQ(load_workspace(context(), lock_, "member-2"),
            fail("Invalid or incomplete multibyte or wide character (os error 84)"));
}

TEST_F(WorkspaceStore, SealedFileThatDoesNotOpenLoadsAsNullAndStays) {
  save(workspace("one"), "member-1");
  // Once a sealed file exists it alone decides, even when damaged. Falling back to the plain text
  // would answer a workspace that was not the last one saved.
  write_file(member("member-1.json"), workspace("plain text must not be answered"));
  std::string sealed = read_file(member("member-1.sealed"));
  write_file(member("member-1.sealed"), sealed.substr(0, 20));
  EXPECT_EQ(load("member-1"), std::nullopt);
  EXPECT_EQ(read_file(member("member-1.sealed")), sealed.substr(0, 20));

  // Sealed for another scope: renamed files do not open either.
  save(workspace("two"), "member-2");
  // The new name asks for scope member-3 while the content was sealed for member-2, so the right
  // key alone does not open it.
  std::filesystem::rename(member("member-2.sealed"), member("member-3.sealed"));
  EXPECT_EQ(load("member-3"), std::nullopt);

  // A good save replaces the damaged file.
  save(workspace("three"), "member-1");
  EXPECT_EQ(load("member-1"), workspace("three"));
  // The save also clears the plain copy left beside the sealed file.
  EXPECT_FALSE(path_exists(member("member-1.json")));
}

TEST_F(WorkspaceStore, KeyProblemsLoadAsNullAndRefuseTheSave) {
  save(workspace("kept"), "member-1");
  // A fresh run whose stored key was damaged outside the program.
  ASSERT_TRUE(store_->set(kNamespace, "rilo-workspace-cache-key-v1", "damaged"));
  // lock_ has already been through a save with the good key, so a new lock is needed to make the
  // program meet the damaged one.
  WorkspaceLock fresh;
  EXPECT_EQ(load_workspace(context(), fresh, "member-1"), std::nullopt);
  // A load treats a bad key as nothing to show, but a save must say why it failed, or the user
  // would believe the workspace was stored.
  EXPECT_EQ(save_workspace(context(), fresh, workspace("new"), "member-1"), fail("Workspace cache key is invalid."));

  // The namespace field holds an error here instead of a name, and the save passes its text on
  // unchanged.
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
  // A directory at the pending name makes the save fail while it prepares its new file, before the
  // current one is replaced.
  ASSERT_EQ(::mkdir(member("member-1.sealed.pending").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(sample("sample-workspace-v1.pending").c_str(), 0700), 0);

  EXPECT_EQ(save_workspace(context(), lock_, workspace("lost"), "member-1"), fail("Is a directory (os error 21)"));
  EXPECT_EQ(save_workspace(context(), lock_, workspace("lost"), std::nullopt), fail("Is a directory (os error 21)"));
  EXPECT_EQ(load("member-1"), workspace("kept"));
  EXPECT_EQ(load(std::nullopt), workspace("kept"));
}

// Large texts are checked while they are sealed and written: a refused one
// still answers the check's own error (before a write failure), keeps the
// workspace and its backup, and leaves no pending file.
TEST_F(WorkspaceStore, LargeRefusedTextsCheckedBesideTheWriteChangeNothing) {
  save(workspace("first"), "member-1");
  save(workspace("kept"), "member-1");
  // Two MiB, enough to make these texts large ones.
  const std::string padding(2u << 20, 'x');
  const std::string unsupported = R"({"schemaVersion":2,"tenantId":"t","note":")" + padding + R"("})";
  // The extra comma comes after the complete document, so the check finds the problem only at the
  // very end of the text.
  const std::string invalid = workspace(padding) + ",";
  // The column depends on the length of the padding, so the expected text is taken from the check
  // itself. The next line makes sure it is the intended error.
  const std::string invalid_error = inspect_workspace_json(invalid).error();
  ASSERT_NE(invalid_error.find("trailing characters"), std::string::npos);
  // In the second round the write would fail as well, and the answer must still be the check's
  // error and not the one about the directory.
  for (bool pending_blocked : {false, true}) {
    if (pending_blocked) {
      ASSERT_EQ(::mkdir(member("member-1.sealed.pending").c_str(), 0700), 0);
    }
    EXPECT_EQ(save_workspace(context(), lock_, unsupported, "member-1"), fail("Unsupported sample workspace."));
    EXPECT_EQ(save_workspace(context(), lock_, invalid, "member-1"), fail(invalid_error));
    EXPECT_EQ(load("member-1"), workspace("kept"));
    EXPECT_EQ(open_file(member("member-1.sealed.backup"), "member-1"), workspace("first"));
    // In the first round nothing may be left at the pending name; in the second the directory made
    // above must still be there.
    EXPECT_EQ(path_exists(member("member-1.sealed.pending")), pending_blocked);
  }
  ASSERT_EQ(::rmdir(member("member-1.sealed.pending").c_str()), 0);
  const std::string large = workspace(padding);
  save(large, "member-1");
  EXPECT_EQ(load("member-1"), large);
  // The backup is the workspace from before this save, so the four refused saves did not move the
  // files along.
  EXPECT_EQ(open_file(member("member-1.sealed.backup"), "member-1"), workspace("kept"));
}

// Something planted at a pending name (a symbolic link or a second hard
// link to a user's file) is removed, never written through: the save
// creates its pending file afresh.
TEST_F(WorkspaceStore, SavesNeverWriteThroughWhatIsPlantedAtAPendingName) {
  ASSERT_EQ(load("member-1"), std::nullopt);  // makes the member directory
  const std::string victim = home_ / "notes.txt";
  struct Case {
    const char* what;
    std::optional<std::string> scope;
    std::string pending;
    bool symbolic;
  } cases[] = {
      {"link at the sealed pending file", "member-1", member("member-1.sealed.pending"), true},
      {"hard link at the sealed pending file", "member-1", member("member-1.sealed.pending"), false},
      {"link at the sample pending file", std::nullopt, sample("sample-workspace-v1.pending"), true},
      {"hard link at the sample pending file", std::nullopt, sample("sample-workspace-v1.pending"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Written anew for each case, so that damage from one case cannot show up in the next.
    write_file(victim, "the user's own notes", 0644);
    ASSERT_EQ(c.symbolic ? ::symlink(victim.c_str(), c.pending.c_str()) : ::link(victim.c_str(), c.pending.c_str()), 0);
    // The note names the case, so a workspace left by an earlier case cannot pass the load below.
    save(workspace(c.what), c.scope);
    // A hard link is the same file under a second name: truncating or writing it at the pending
    // name would change the notes too.
    EXPECT_EQ(read_file(victim), "the user's own notes");
    EXPECT_EQ(load(c.scope), workspace(c.what));
    EXPECT_FALSE(path_exists(c.pending));
  }
}

// The backup copy, where the file system cannot swap two names: a link or a
// second hard link at the backup name is replaced, never written through.
TEST_F(WorkspaceStore, BackupCopyNeverWritesThroughWhatIsPlantedAtTheBackupName) {
  save(workspace("current"), std::nullopt);
  const std::string victim = home_ / "notes.txt";
  for (bool symbolic : {true, false}) {
    SCOPED_TRACE(symbolic ? "symbolic link" : "hard link");
    write_file(victim, "the user's own notes", 0644);
    // In the first round there is no backup yet, and remove accepts that. In the second it clears
    // the copy made by the first, since link and symlink fail on a name that is taken.
    std::filesystem::remove(sample("sample-workspace-v1.backup.json"));
    ASSERT_EQ(symbolic ? ::symlink(victim.c_str(), sample("sample-workspace-v1.backup.json").c_str())
                       : ::link(victim.c_str(), sample("sample-workspace-v1.backup.json").c_str()),
              0);
    UniqueFd dir = MUST(sys::open_directory(data_));
    // Called directly, because a normal save reaches this copy only where names cannot be swapped.
    // Both names are relative to the open directory.
    EXPECT_TRUE(copy_to_backup(dir.get(), "sample-workspace-v1.json", "sample-workspace-v1.backup.json"));
    EXPECT_EQ(read_file(victim), "the user's own notes");
    EXPECT_EQ(read_file(sample("sample-workspace-v1.backup.json")), workspace("current"));
    // Reading follows links, so the content alone would not show whether the name is still one.
    EXPECT_FALSE(std::filesystem::is_symlink(sample("sample-workspace-v1.backup.json")));
  }
}

// Runs work with a time limit. When it is still blocked after the limit
// (in an open or read of a FIFO), a reader and writer of every FIFO given
// lets it go on, so that a failing test ends.
template <class F>
auto within_limit(F work, const std::vector<std::string>& fifos) {
  // The async policy forces a thread of its own. A deferred call would not start until get, and
  // the wait would report that instead of a timeout.
  auto pending = std::async(std::launch::async, std::move(work));
  if (pending.wait_for(std::chrono::seconds(10)) == std::future_status::timeout) {
    ADD_FAILURE() << "the workspace call blocked";
    for (const auto& fifo : fifos) {
      // On Linux, opening a FIFO for both reading and writing does not wait for another side, and
      // it releases an open that does. Closing it after the pause gives a blocked reader its end
      // of file.
      int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      if (fd >= 0) ::close(fd);
    }
  }
  // Waits for the work however long it takes, which is why a blocked call has to be released
  // first.
  return pending.get();
}

// A FIFO at a workspace file: every call answers at once. Reading one is a
// clear failure; a pending file is removed before the save creates its own,
// and a save moves a FIFO at the current name aside as it would the
// previous workspace.
TEST_F(WorkspaceStore, AFifoAtAWorkspaceFileBlocksNothing) {
  ASSERT_EQ(load("member-1"), std::nullopt);
  const auto not_a_file = fail("Rilo could not use a workspace file because it is not a regular file.");
  // Two scopes, so that both member layouts are read: member-1 meets the FIFO as a sealed file,
  // member-2 as a plain one.
  const std::string sealed = member("member-1.sealed"), plain = member("member-2.json");
  const std::string current = sample("sample-workspace-v1.json");
  for (const auto& fifo : {sealed, plain, current}) ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << fifo;
  const std::vector<std::string> fifos = {sealed, plain, current};

  EXPECT_EQ(within_limit([&] { return load_workspace(context(), lock_, "member-1"); }, fifos), not_a_file);
  EXPECT_EQ(within_limit([&] { return load_workspace(context(), lock_, "member-2"); }, fifos), not_a_file);
  EXPECT_EQ(within_limit([&] { return load_workspace(context(), lock_, std::nullopt); }, fifos), not_a_file);

  for (const std::optional<std::string>& scope :
       {std::optional<std::string>("member-1"), std::optional<std::string>()}) {
    const std::string pending = scope ? member("member-1.sealed.pending") : sample("sample-workspace-v1.pending");
    ASSERT_EQ(::mkfifo(pending.c_str(), 0600), 0);
    // The loads above left the FIFOs in place, so this save meets one at the pending name and one
    // at the current name.
    auto saved = within_limit([&] { return save_workspace(context(), lock_, workspace("after"), scope); },
                              {pending, sealed, current});
    EXPECT_TRUE(saved.has_value()) << (saved ? "" : saved.error());
    EXPECT_EQ(within_limit([&] { return load_workspace(context(), lock_, scope); }, fifos), workspace("after"));
  }
}

// A store whose reads that find no key wait (up to a second) until a second
// caller has found none too: two first starts meet exactly where each would
// make a key of its own.
class MeetingStore final : public account_storage::CredentialStore {
 public:
  // The inner store is the fixture's own, so a test can count its entries and load through the
  // fixture with the same key.
  explicit MeetingStore(std::shared_ptr<MemoryCredentialStore> inner) : inner_(std::move(inner)) {}
  account_storage::StoreResult<std::string> get(std::string_view service, std::string_view account) override {
    // The answer is fetched before the wait and returned unchanged, so a caller is still told
    // there is no key even if one was set meanwhile.
    auto got = inner_->get(service, account);
    if (!got && got.error().kind == StoreFailure::NoEntry) {
      std::unique_lock lock(mutex_);
      ++found_none_;
      met_.notify_all();
      // Waiting gives up the mutex so that the second caller can count itself. The time limit
      // matters when the program keeps the second start out until the first is done: nobody else
      // would come. The count is not reset, so once it reaches two, later misses pass without
      // waiting.
      met_.wait_for(lock, std::chrono::seconds(1), [&] { return found_none_ >= 2; });
    }
    return got;
  }
  account_storage::StoreResult<void> set(std::string_view service, std::string_view account,
                                         std::string_view secret) override {
    return inner_->set(service, account, secret);
  }
  account_storage::StoreResult<void> remove(std::string_view service, std::string_view account) override {
    return inner_->remove(service, account);
  }

 private:
  std::shared_ptr<MemoryCredentialStore> inner_;
  std::mutex mutex_;
  std::condition_variable met_;
  int found_none_ = 0;
};

// Two first starts at once (each with its own key slot, as two processes
// have) end up with one key: what either saves, the other reads. A start
// that meets the other at work is told the storage is busy and tries again.
TEST_F(WorkspaceStore, TwoFirstStartsAtOnceMakeOneKey) {
  auto meeting = std::make_shared<MeetingStore>(store_);
  WorkspaceContext shared{data_, std::string(kNamespace), meeting};
  WorkspaceLock first, second;
  auto start = [&](WorkspaceLock& lock, std::string scope) {
    // The lock is captured by reference because it must be the caller's own; it outlives the task,
    // as both results are collected before the test ends.
    return std::async(std::launch::async, [&lock, shared, scope] {
      // 200 pauses of 10 ms come to two seconds, longer than the one second a start can be held in
      // the store.
      for (int attempt = 0; attempt < 200; ++attempt) {
        auto saved = save_workspace(shared, lock, workspace(scope), scope);
        if (saved || saved.error() != "Rilo's workspace storage is busy. Try again shortly.") return saved;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      // The type is spelled out because both returns of the lambda must have the same one.
      return Result<void>(fail("still busy"));
    });
  };
  auto a = start(first, "member-a");
  auto b = start(second, "member-b");
  auto saved_a = a.get(), saved_b = b.get();
  ASSERT_TRUE(saved_a) << saved_a.error();
  ASSERT_TRUE(saved_b) << saved_b.error();
  // The count alone would miss a second key written over the first under the same name. The loads
  // across the two locks show it, as a file sealed with a lost key does not open.
  EXPECT_EQ(store_->size(), 1u);
  EXPECT_EQ(load_workspace(shared, first, "member-b"), workspace("member-b"));
  EXPECT_EQ(load_workspace(shared, second, "member-a"), workspace("member-a"));
  EXPECT_EQ(load("member-a"), workspace("member-a"));  // a third start, with the stored key
}

TEST_F(WorkspaceStore, PlainCopyThatCannotBeRemovedIsReported) {
  ASSERT_EQ(load("member-1"), std::nullopt);
  // A directory at the old plain backup's name cannot be removed like a file, so the cleanup of
  // plain copies fails and the save has to report it.
  ASSERT_EQ(::mkdir(member("member-1.backup.json").c_str(), 0700), 0);
  EXPECT_EQ(save_workspace(context(), lock_, workspace("x"), "member-1"),
            fail("The previous workspace copy could not be removed."));
}

TEST_F(WorkspaceStore, PurgeRemovesEveryFileButKeepsTheKey) {
  // Purging a folder without workspaces is a success.
  EXPECT_TRUE(purge_workspaces(context(), lock_));  // nothing there yet
  save(workspace("a"), std::nullopt);
  // The second unscoped save makes a backup file, so the purge has one to remove.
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
  // The save after the purge goes on with the old key instead of making a new one.
  EXPECT_EQ(MUST(store_->get(kNamespace, "rilo-workspace-cache-key-v1")), key);
  EXPECT_EQ(load("member-3"), workspace("e"));
}

TEST_F(WorkspaceStore, BrokenLockIsReported) {
  {
    // The inner block ends the hold on the lock before the calls below, which need the same lock.
    // Its broken state outlasts the holder.
    auto held = MUST(lock_.lock());
    held.poison();
  }
  const auto broken = fail("poisoned lock: another task failed inside");
  EXPECT_EQ(load_workspace(context(), lock_, "member-1"), broken);
  EXPECT_EQ(save_workspace(context(), lock_, workspace("x"), std::nullopt), broken);
  EXPECT_EQ(purge_workspaces(context(), lock_), broken);
}

TEST_F(WorkspaceStore, HostFolderErrorIsPassedOn) {
  // The data folder is a result too, and its error reaches the caller word for word from load,
  // save and purge.
  WorkspaceContext no_folder{fail("the host has no data folder"), std::string(kNamespace), store_};
  EXPECT_EQ(load_workspace(no_folder, lock_, std::nullopt), fail("the host has no data folder"));
  EXPECT_EQ(save_workspace(no_folder, lock_, workspace("x"), "member-1"), fail("the host has no data folder"));
  EXPECT_EQ(purge_workspaces(no_folder, lock_), fail("the host has no data folder"));
}

}  // namespace
}  // namespace rilo::workspace_cache
