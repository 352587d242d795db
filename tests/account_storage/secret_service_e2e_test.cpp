// rilo-headless with --credentials secret-service in the private keyring
// session: the workspace key lives in gnome-keyring, the workspace on disk is
// sealed, and no file under the home folder holds the plaintext or the key.

#include <algorithm>
#include <filesystem>

#include "account_storage/secret_service_store.hpp"
#include "common/base64.hpp"
#include "common/random.hpp"
#include "test_app.hpp"

namespace rilo::account_storage {
namespace {

using testing::HeadlessProcess;
using testing::keyring_running;
using testing::production_identifier;

bool contains(const std::string& haystack, ByteView needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// Every regular file under root, by path, with its bytes.
std::vector<std::pair<std::string, std::string>> files_under(const std::string& root) {
  // Entries that are not regular files are skipped. The order is whatever the iterator gives, so
  // callers pick a file by its path, not by its place.
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
    if (entry.is_regular_file()) files.emplace_back(entry.path().string(), testing::read_file(entry.path().string()));
  return files;
}

TEST(SecretServiceEndToEnd, ScopedWorkspaceIsSealedUnderAKeyInTheKeyring) {
  if (!keyring_running()) GTEST_SKIP() << "run through scripts/with-keyring.sh";
  testing::TempDir home;
  // A fresh identifier per run keeps the keyring item apart from other runs.
  const std::string identifier = production_identifier() + ".qualification";
  // The random id makes the marker unique to this run, so a hit in a file can only come from the
  // workspace saved below.
  const std::string marker = "plaintext-marker-" + random_id();
  const std::string workspace =
      R"({"schemaVersion":1,"tenantId":"tenant-7","notes":")" + marker + R"(","items":[1,2,3]})";
  const std::vector<std::string> args = {"--home",   home.path(),     "--identifier",
                                         identifier, "--credentials", "secret-service"};
  // The test reaches the keyring directly, apart from the processes it starts. Removing the item
  // first means that a key found later was stored during this run; the result is ignored because
  // there may be nothing to remove.
  SecretServiceStore keyring;
  const std::string service = identifier + ".oidc";
  (void)keyring.remove(service, "rilo-workspace-cache-key-v1");

  std::string transcript;
  {
    // The block ends this process before the second one starts, so the later load cannot be
    // answered from memory.
    HeadlessProcess app(args);
    app.send({{"id", 1}, {"cmd", "save_workspace"}, {"args", {{"data", workspace}, {"scope", "member-42"}}}});
    EXPECT_EQ(app.answer(1), (Json{{"id", 1}, {"ok", nullptr}}));
    app.send({{"id", 2}, {"cmd", "load_workspace"}, {"args", {{"scope", "member-42"}}}});
    EXPECT_EQ(app.answer(2), (Json{{"id", 2}, {"ok", workspace}}));
    app.close_input();
    EXPECT_EQ(app.wait_exit(), 0);
    for (const auto& line : app.seen()) transcript += to_json_text(line) + "\n";
  }

  // The key is in the keyring, in its stored form.
  const std::string key_text = MUST(keyring.get(service, "rilo-workspace-cache-key-v1"));
  // 43 characters are 32 bytes in unpadded base64: ten groups of 3 bytes give 40 characters and
  // the last 2 bytes give 3.
  EXPECT_EQ(key_text.size(), 43u);
  const Bytes key = *base64url_decode(key_text);

  // A new process reads the workspace back with the key from the keyring.
  {
    HeadlessProcess app(args);
    app.send({{"id", 3}, {"cmd", "load_workspace"}, {"args", {{"scope", "member-42"}}}});
    EXPECT_EQ(app.answer(3), (Json{{"id", 3}, {"ok", workspace}}));
    // A scope with nothing saved answers null, not an error and not the data of member-42.
    app.send({{"id", 4}, {"cmd", "load_workspace"}, {"args", {{"scope", "member-43"}}}});
    EXPECT_EQ(app.answer(4), (Json{{"id", 4}, {"ok", nullptr}}));
    app.close_input();
    EXPECT_EQ(app.wait_exit(), 0);
    for (const auto& line : app.seen()) transcript += to_json_text(line) + "\n";
  }

  const auto files = files_under(home.path());
  // Without this flag the loop would also pass if no sealed file had been written.
  bool sealed_seen = false;
  for (const auto& [path, bytes] : files) {
    EXPECT_FALSE(contains(bytes, as_bytes(marker))) << path << " holds the plaintext";
    EXPECT_FALSE(contains(bytes, as_bytes(key_text))) << path << " holds the key text";
    EXPECT_FALSE(contains(bytes, key)) << path << " holds the key bytes";
    if (path.ends_with("/member-workspaces/member-42.sealed")) {
      sealed_seen = true;
      EXPECT_EQ(bytes.size(), workspace.size() + 34);
      // The length is given because the sixth byte is NUL: built from the literal alone, the
      // string would stop after five.
      EXPECT_EQ(bytes.substr(0, 6), std::string("RLWC1\0", 6));
    }
  }
  EXPECT_TRUE(sealed_seen);
  EXPECT_EQ(transcript.find(key_text), std::string::npos) << "the key reached standard output";
  ASSERT_TRUE(keyring.remove(service, "rilo-workspace-cache-key-v1"));
}

TEST(NoSecretService, WorkspaceStorageIsUnavailableButTheSampleStillWorks) {
  // The test runs only when the variable is set to something other than "running". The null check
  // comes first because a std::string cannot be built from a null pointer.
  const char* session = std::getenv("RILO_KEYRING_SESSION");
  if (!session || std::string(session) == "running") GTEST_SKIP() << "run with --bus-only or without a bus";
  testing::TempDir home;
  HeadlessProcess app({"--home", home.path(), "--credentials", "secret-service"});
  const std::string workspace = R"({"schemaVersion":1,"tenantId":"t"})";
  app.send({{"id", 1}, {"cmd", "save_workspace"}, {"args", {{"data", workspace}, {"scope", "member-1"}}}});
  EXPECT_EQ(app.answer(1), (Json{{"id", 1}, {"err", "Secure workspace storage is unavailable."}}));
  // The same save without a scope succeeds, so only scoped workspaces depend on the credential
  // store.
  app.send({{"id", 2}, {"cmd", "save_workspace"}, {"args", {{"data", workspace}}}});
  EXPECT_EQ(app.answer(2), (Json{{"id", 2}, {"ok", nullptr}}));
  // The refused save must not leave a file behind either.
  EXPECT_FALSE(testing::path_exists(home / ("data/" + production_identifier() + "/member-workspaces/member-1.sealed")));
}

}  // namespace
}  // namespace rilo::account_storage
