// The sealed file format and the workspace key in the credential store.

#include "workspace_cache/sealed_file.hpp"

#include "account_storage/credential_store.hpp"
#include "common/base64.hpp"
#include "common/random.hpp"
#include "common/sys.hpp"
#include "support/testing.hpp"

namespace rilo::workspace_cache {
namespace {

using account_storage::MemoryCredentialStore;
using account_storage::StoreFailure;
using Operation = MemoryCredentialStore::Operation;

// Tests reach into the credential store under this pair of names to read or plant the key, so both
// must match what workspace_cache_key uses.
constexpr const char* kNamespace = "example.rilo.desktop.oidc";
constexpr const char* kAccount = "rilo-workspace-cache-key-v1";

WorkspaceKey random_key() {
  WorkspaceKey key{};
  secure_random_fill(key);
  return key;
}

// The text form in which the key is stored: 32 bytes become 43 characters without padding.
std::string encoded(const WorkspaceKey& key) { return base64url_encode(key); }

TEST(SealedFile, HasTheHeaderAndOpensOnlyUnderItsKeyAndScope) {
  const WorkspaceKey key = random_key();
  const std::string text = R"({"schemaVersion":1,"tenantId":"t","name":"Zoë"})";
  Bytes sealed = MUST(seal(key, "member-1", text));
  // The 34 extra bytes are 6 of header, 12 of nonce and 16 of tag. The ciphertext is as long as
  // the text in bytes, so the two-byte "ë" counts twice.
  ASSERT_EQ(sealed.size(), text.size() + 34);
  // The explicit length keeps the closing zero byte, at which a plain C string would stop after
  // five characters.
  EXPECT_EQ(std::string(sealed.begin(), sealed.begin() + 6), std::string("RLWC1\0", 6));
  EXPECT_EQ(open_sealed(key, "member-1", sealed), text);
  EXPECT_EQ(open_sealed(key, "member-2", sealed), std::nullopt);
  EXPECT_EQ(open_sealed(random_key(), "member-1", sealed), std::nullopt);

  // A fresh nonce for every sealing.
  Bytes again = MUST(seal(key, "member-1", text));
  // Bytes 6 to 17 are the nonce. Comparing them apart from the whole file shows that the nonce
  // itself changed.
  EXPECT_NE(std::vector(sealed.begin() + 6, sealed.begin() + 18), std::vector(again.begin() + 6, again.begin() + 18));
  EXPECT_NE(sealed, again);
  EXPECT_EQ(open_sealed(key, "member-1", again), text);
}

// Every length reads back as written, short texts (kept inside the string
// object) and lengths just past them included.
TEST(SealedFile, ReadsBackTextsOfEveryLength) {
  testing::TempDir dir;
  UniqueFd fd = MUST(sys::open_directory(dir.path()));
  const WorkspaceKey key = random_key();
  // The rounds share one set of names, so from the second on each write also replaces an existing
  // w.sealed.
  for (std::size_t length : {0u, 1u, 15u, 16u, 20u, 29u, 30u, 31u, 4096u}) {
    const std::string text(length, 'x');
    MUST(write_sealed(fd.get(), "w.pending", "w.sealed", "w.backup", key, "member-1", text));
    EXPECT_EQ(MUST(read_sealed(fd.get(), "w.sealed", key, "member-1")), text) << length;
  }
}

// A commit that replaces a backup can leave freeing it to the caller: the
// dropped file is held open, without a name, as it was.
TEST(SealedFile, TheReplacedBackupIsHeldOpenForTheCallerToFree) {
  testing::TempDir dir;
  UniqueFd fd = MUST(sys::open_directory(dir.path()));
  const WorkspaceKey key = random_key();
  UniqueFd replaced;
  // The first write finds no earlier file, and the second moves "first" into the backup place,
  // which was still empty. Neither drops a backup, so the descriptor stays unset.
  for (const char* text : {"first", "second"}) {
    MUST(write_sealed(fd.get(), "w.pending", "w.sealed", "w.backup", key, "member-1", text, {}, &replaced));
    EXPECT_FALSE(replaced) << "no backup to replace yet";
  }
  // Now "second" becomes the backup and pushes out "first", whose descriptor is handed over.
  MUST(write_sealed(fd.get(), "w.pending", "w.sealed", "w.backup", key, "member-1", "third", {}, &replaced));
  ASSERT_TRUE(replaced);
  // A link count of zero means that no name refers to the file any more; its blocks are held only
  // by open descriptors, so closing the last one frees them.
  EXPECT_EQ(MUST(sys::fstat(replaced.get())).st_nlink, 0u);
  EXPECT_EQ(open_sealed(key, "member-1", MUST(sys::read_to_end(replaced.get()))), "first");
  EXPECT_EQ(MUST(read_sealed(fd.get(), "w.backup", key, "member-1")), "second");
  EXPECT_EQ(MUST(read_sealed(fd.get(), "w.sealed", key, "member-1")), "third");
  EXPECT_FALSE(sys::stat_at(fd.get(), "w.pending"));
}

// A large text asked for as JSON also comes written as a JSON string; a
// damaged file or one that is not UTF-8 gives neither.
TEST(SealedFile, LargeTextsAlsoComeWrittenAsJsonWhenAskedFor) {
  testing::TempDir dir;
  UniqueFd fd = MUST(sys::open_directory(dir.path()));
  const WorkspaceKey key = random_key();
  // Grows past 3 MiB with quotes, a backslash, control characters and characters of two to four
  // bytes, all of which a JSON writer must escape or carry over whole. The running size makes the
  // pieces differ, so a misplaced stretch would show up.
  std::string text;
  while (text.size() < 3 * 1024 * 1024) text += "Zoë \"quoted\" \\ \n\t\x01 €😀 " + std::to_string(text.size());
  // Starts from an empty json on each call, so a value found there was written by this read.
  auto read = [&](const std::string& name) {
    std::optional<Json> json;
    auto got = MUST(read_sealed(fd.get(), name, key, "member-1", &json));
    return std::pair(got, json);
  };
  MUST(write_sealed(fd.get(), "w.pending", "w.sealed", "w.backup", key, "member-1", text));
  auto [got, json] = read("w.sealed");
  EXPECT_EQ(got, text);
  ASSERT_TRUE(json.has_value());
  // The ready-written JSON must match, byte for byte, what the ordinary serialiser makes of the
  // same text.
  EXPECT_EQ(to_json_text(*json), Json(text).dump());

  // A small text leaves json empty even when it is asked for, so callers must be ready to build
  // the JSON themselves.
  MUST(write_sealed(fd.get(), "s.pending", "s.sealed", "s.backup", key, "member-1", "small"));
  EXPECT_EQ(read("s.sealed"), std::pair(std::optional<std::string>("small"), std::optional<Json>()));

  const std::string file = dir.path() + "/w.sealed";
  const std::string sealed = testing::read_file(file);
  std::string not_utf8 = text;
  // The byte 0xFF occurs nowhere in valid UTF-8, so the text is spoiled whichever character this
  // offset falls in.
  not_utf8[2 * 1024 * 1024 + 3] = '\xFF';
  struct Case {
    const char* what;
    std::string bytes;
  };
  // The first three rows break the sealing itself. The last is sealed properly under the right
  // key, so it is the text check alone that must refuse it, after the contents have proved
  // authentic.
  const Case cases[] = {
      {"a byte changed deep in",
       [&] {
         std::string b = sealed;
         b[2 * 1024 * 1024] ^= 1;
         return b;
       }()},
      {"the tag changed",
       [&] {
         std::string b = sealed;
         b.back() ^= 1;
         return b;
       }()},
      {"one byte short", sealed.substr(0, sealed.size() - 1)},
      {"not UTF-8",
       [&] {
         Bytes b = MUST(seal(key, "member-1", not_utf8));
         return std::string(b.begin(), b.end());
       }()},
  };
  for (const auto& c : cases) {
    testing::write_file(dir.path() + "/bad.sealed", c.bytes);
    // MUST still passes for these files: damage is reported as a successful read with no text, not
    // as a failure. The json must be empty too, so nothing converted before the damage was found
    // may be left in it.
    EXPECT_EQ(read("bad.sealed"), std::pair(std::optional<std::string>(), std::optional<Json>())) << c.what;
  }
}

TEST(SealedFile, DamagedFilesAreUnreadable) {
  const WorkspaceKey key = random_key();
  const Bytes good = MUST(seal(key, "member-1", "workspace text"));
  // Sealing an empty text gives the smallest valid file, 34 bytes, which the 33-byte row below
  // cuts by one.
  const Bytes empty_plaintext = MUST(seal(key, "member-1", ""));
  ASSERT_EQ(empty_plaintext.size(), 34u);
  EXPECT_EQ(open_sealed(key, "member-1", empty_plaintext), "");

  // Flips one bit in a copy and leaves good intact for the other rows.
  auto changed = [&](std::size_t at) {
    Bytes b = good;
    b[at] ^= 0x01;
    return b;
  };
  struct Case {
    const char* what;
    Bytes file;
  };
  // The offsets follow the layout: 0 to 5 header, 6 to 17 nonce, then ciphertext, then the tag.
  // "workspace text" is 14 bytes long, so its ciphertext fills 18 to 31 and offset 20 lies inside
  // it. The header rows show that no byte there may change, the reserved one included.
  const Case cases[] = {
      {"empty", {}},
      {"header only (18 bytes)", Bytes(good.begin(), good.begin() + 18)},
      {"33 bytes: no room for the tag", Bytes(empty_plaintext.begin(), empty_plaintext.begin() + 33)},
      {"one byte short", Bytes(good.begin(), good.end() - 1)},
      {"one byte more",
       [&] {
         Bytes b = good;
         b.push_back(0);
         return b;
       }()},
      {"magic", changed(0)},
      {"version", changed(4)},
      {"reserved byte", changed(5)},
      {"nonce", changed(6)},
      {"ciphertext", changed(20)},
      {"tag", changed(good.size() - 1)},
  };
  for (const auto& c : cases) EXPECT_EQ(open_sealed(key, "member-1", c.file), std::nullopt) << c.what;

  // Authentic bytes that are not UTF-8 text are unreadable too.
  const std::string not_utf8 = "\xff\xfe";
  EXPECT_EQ(open_sealed(key, "member-1", MUST(seal(key, "member-1", not_utf8))), std::nullopt);
}

TEST(WorkspaceKey, CreatedOnceStoredAsUnpaddedUrlSafeBase64AndKeptInTheSlot) {
  auto store = std::make_shared<MemoryCredentialStore>();
  std::optional<WorkspaceKey> slot;
  // Both the store and the slot are empty, so this call makes the key, saves it and fills the
  // slot.
  const WorkspaceKey key = MUST(workspace_cache_key(std::string(kNamespace), store, slot));
  const std::string stored = MUST(store->get(kNamespace, kAccount));
  EXPECT_EQ(stored.size(), 43u);
  EXPECT_EQ(stored.find_first_of("+/="), std::string::npos);
  EXPECT_EQ(stored, encoded(key));
  EXPECT_EQ(slot, key);

  // From now on the store is not consulted.
  store->fail(Operation::Get, StoreFailure::PlatformFailure);
  // Reads from the store now fail, so getting the key back proves that it came from the slot.
  EXPECT_EQ(workspace_cache_key(std::string(kNamespace), store, slot), key);
}

TEST(WorkspaceKey, StoredTextIsTrimmedButOtherwiseDecodedStrictly) {
  const WorkspaceKey key = random_key();
  const std::string good = encoded(key);
  // Unpadded like the accepted form, so the alphabet is the one difference. The two texts are
  // equal when the key happens to use neither of the two characters that differ.
  std::string standard = base64_encode(key, Base64Alphabet::Standard, Base64Padding::Unpadded);
  struct Case {
    std::string stored;
    bool accepted;
  };
  // Whitespace around the text is dropped, including the two Unicode spaces, but the rest must
  // decode to exactly 32 bytes. The 31- and 33-byte rows are well-formed base64url and fail on
  // length alone.
  std::vector<Case> cases = {
      {good, true},
      {good + "\n", true},
      {" \t" + good + "\r\n", true},
      {"\xc2\xa0" + good + "\xe3\x80\x80", true},  // U+00A0 and U+3000
      {good + "=", false},
      {base64_encode(key, Base64Alphabet::UrlSafe, Base64Padding::Padded), false},
      {good.substr(0, 42), false},
      {base64url_encode(Bytes(33, 7)), false},
      {base64url_encode(Bytes(31, 7)), false},
      {"not a key at all", false},
      {"", false},
  };
  // The standard alphabet is refused wherever it differs from the URL-safe one.
  if (standard != good) cases.push_back({standard, false});
  // A random key may contain no character that tells the alphabets apart, so these two rows put
  // one in. The text keeps its 43 characters, so its length cannot be the cause of the refusal.
  cases.push_back({"+" + good.substr(1), false});
  cases.push_back({good.substr(0, 42) + "/", false});

  for (const auto& c : cases) {
    auto store = std::make_shared<MemoryCredentialStore>();
    ASSERT_TRUE(store->set(kNamespace, kAccount, c.stored));
    std::optional<WorkspaceKey> slot;
    auto result = workspace_cache_key(std::string(kNamespace), store, slot);
    if (c.accepted) {
      EXPECT_EQ(result, key) << ::testing::PrintToString(c.stored);
    } else {
      EXPECT_EQ(result, fail("Workspace cache key is invalid.")) << ::testing::PrintToString(c.stored);
      // Never replaced, and every later call fails the same way.
      EXPECT_EQ(MUST(store->get(kNamespace, kAccount)), c.stored);
      // The slot stays empty after a refusal, so the next call goes back to the store and meets
      // the same bad text.
      EXPECT_EQ(slot, std::nullopt);
      EXPECT_EQ(workspace_cache_key(std::string(kNamespace), store, slot), fail("Workspace cache key is invalid."));
    }
  }
}

// A locked or failing store must not be taken for one without a key, or a new key would replace
// the old one and make existing sealed files unreadable. In the write row the read finds nothing,
// but the new key cannot be saved, so it is neither returned nor kept in the slot.
TEST(WorkspaceKey, StoreFailuresNeverCreateOrReplaceAKey) {
  struct Case {
    const char* what;
    Operation operation;
    StoreFailure failure;
  };
  const Case cases[] = {
      {"read: no access (locked)", Operation::Get, StoreFailure::NoStorageAccess},
      {"read: platform failure", Operation::Get, StoreFailure::PlatformFailure},
      {"write refused", Operation::Set, StoreFailure::NoStorageAccess},
  };
  for (const auto& c : cases) {
    auto store = std::make_shared<MemoryCredentialStore>();
    store->fail(c.operation, c.failure);
    std::optional<WorkspaceKey> slot;
    EXPECT_EQ(workspace_cache_key(std::string(kNamespace), store, slot),
              fail("Secure workspace storage is unavailable."))
        << c.what;
    EXPECT_EQ(store->size(), 0u) << c.what;
    EXPECT_EQ(slot, std::nullopt) << c.what;
  }

  std::optional<WorkspaceKey> slot;
  // A missing store gives the same sentence as a failing one.
  EXPECT_EQ(workspace_cache_key(std::string(kNamespace), nullptr, slot),
            fail("Secure workspace storage is unavailable."));
  // A failed namespace is passed on with its own message, even though the store given here works.
  EXPECT_EQ(workspace_cache_key(fail("This Rilo bundle has no approved credential namespace."),
                                std::make_shared<MemoryCredentialStore>(), slot),
            fail("This Rilo bundle has no approved credential namespace."));
}

}  // namespace
}  // namespace rilo::workspace_cache
