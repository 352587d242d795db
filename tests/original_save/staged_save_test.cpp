// The staged writer on real directories: staging beside the destination,
// bounded chunks, verification by re-reading, publishing without ever
// replacing, and refusing a directory or file swapped in the meantime.
#include "original_save/staged_save.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "save_test_support.hpp"
#include "support/testing.hpp"

namespace rilo {
namespace {

using namespace core;
using namespace original_save;

using testing::list_dir;
using testing::path_exists;
using testing::read_file;
using testing::sha_of;
using testing::staging_files;
using testing::TempDir;
using testing::write_file;

// At most 1000 bytes in total and 100 per chunk, without asking for free space. Small limits let
// the tests reach both bounds with little data.
constexpr SaveLimits kSmall{1000, 100, FreeSpaceCheck::No};

// Works on StagedSave without a registry, so each test has to do the steps a registry would:
// write, finish, cleanup, then mark_settled().
class StagedSaveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The journal directory has to exist before staging, because the staged writer does not create
    // it.
    ASSERT_EQ(::mkdir(journal.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(dest.c_str(), 0755), 0);
  }

  // Returns the Result unopened so that refusal tests can read the error. The declared digest and
  // length both come from data.
  Result<StagedSave> stage(const std::string& data, const std::string& name = "out.bin",
                           const SaveLimits& limits = kSmall) {
    return StagedSave::new_with_limits(dest + "/" + name, sha_of(data), data.size(), journal, limits);
  }

  // The last chunk may be shorter, since substr stops at the end: 950 bytes in chunks of 100 give
  // nine full chunks and one of 50.
  static void write_all(StagedSave& save, const std::string& data, std::size_t chunk) {
    for (std::size_t at = 0; at < data.size(); at += chunk) {
      std::string part = data.substr(at, chunk);
      MUST(save.write_chunk(as_bytes(part)));
    }
  }

  // Staging file and record disappear once the save is settled by cleanup.
  void expect_clean() {
    EXPECT_TRUE(staging_files(dest).empty());
    EXPECT_TRUE(list_dir(journal).empty());
  }

  // journal and dest are built from tmp, so tmp must stay declared before them.
  TempDir tmp;
  std::string journal = tmp / "journal";
  std::string dest = tmp / "dest";
};

// Follows the whole path: staging creates one hidden file and one record, the final name appears
// only with finish(), and the inner scope ends so that the release of the save is covered by the
// checks too.
TEST_F(StagedSaveTest, SavesVerifiedBytesUnderTheDestinationName) {
  std::string data = testing::pattern_bytes(950);
  {
    StagedSave save = MUST(stage(data));
    EXPECT_EQ(staging_files(dest).size(), 1u);
    EXPECT_EQ(list_dir(journal).size(), 1u);
    EXPECT_FALSE(path_exists(dest + "/out.bin"));
    write_all(save, data, 100);
    EXPECT_EQ(MUST(save.finish()), dest + "/out.bin");
    // finish() publishes but leaves the record to cleanup(). mark_settled() comes last and tells
    // the destructor that nothing is left to do; set before a cleanup that fails, it would prevent
    // another try.
    MUST(save.cleanup());
    save.mark_settled();
  }
  EXPECT_EQ(read_file(dest + "/out.bin"), data);
  struct stat st {};
  ASSERT_EQ(::stat((dest + "/out.bin").c_str(), &st), 0);
  // A staging name still attached to the published file would make this count 2.
  EXPECT_EQ(st.st_nlink, 1u);
  expect_clean();
}

TEST_F(StagedSaveTest, CapitalDigestIsComparedInLowerCase) {
  std::string data = "hello";
  std::string upper = sha_of(data);
  // Only the letters a to f change, so the digest has the same value in a different spelling.
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  StagedSave save = MUST(StagedSave::new_with_limits(dest + "/h.txt", upper, data.size(), journal, kSmall));
  write_all(save, data, 100);
  EXPECT_TRUE(save.finish().has_value());
}

// Neither cleanup() nor mark_settled() is called, so the destructor at the closing brace has to
// remove the file and the record. An abandoned save therefore leaves nothing, even with 2 of 3
// bytes written.
TEST_F(StagedSaveTest, ReleasedUnsettledCleansUp) {
  {
    StagedSave save = MUST(stage("abc"));
    MUST(save.write_chunk(as_bytes(std::string("ab"))));
  }
  expect_clean();
  EXPECT_EQ(list_dir(dest).size(), 0u);
}

// The name itself must be free, whatever holds it. The dangling link is the subtle case: a check
// that follows links would find no file there and take the name as unused.
TEST_F(StagedSaveTest, ExistingDestinationIsRefusedAtStaging) {
  write_file(dest + "/file", "precious");
  ASSERT_EQ(::symlink((tmp / "nowhere").c_str(), (dest + "/dangling").c_str()), 0);
  ASSERT_EQ(::mkdir((dest + "/folder").c_str(), 0755), 0);
  for (const char* name : {"file", "dangling", "folder"}) {
    auto staged = stage("abc", name);
    ASSERT_FALSE(staged.has_value()) << name;
    EXPECT_EQ(staged.error(), "ORIGINAL_SAVE_DESTINATION_EXISTS");
  }
  expect_clean();
  EXPECT_EQ(read_file(dest + "/file"), "precious");
}

// The name was free at staging, so that early check cannot help here; publishing itself has to
// refuse an existing name. Cleanup afterwards removes only the save's own files.
TEST_F(StagedSaveTest, FileCreatedAfterStagingIsNeverReplaced) {
  std::string data = "new bytes";
  StagedSave save = MUST(stage(data));
  write_all(save, data, 100);
  write_file(dest + "/out.bin", "arrived meanwhile");
  auto finished = save.finish();
  ASSERT_FALSE(finished.has_value());
  EXPECT_EQ(finished.error(), "ORIGINAL_SAVE_DESTINATION_EXISTS");
  MUST(save.cleanup());
  save.mark_settled();
  EXPECT_EQ(read_file(dest + "/out.bin"), "arrived meanwhile");
  expect_clean();
}

TEST_F(StagedSaveTest, DirectorySwappedBeforeFinishIsRefused) {
  std::string data = "bytes";
  StagedSave save = MUST(stage(data));
  write_all(save, data, 100);
  // The rename keeps the original directory, with the staging file in it, under another name, and
  // mkdir puts a new one at the old path. The path still resolves, so only the directory's
  // identity can reveal the change.
  ASSERT_EQ(::rename(dest.c_str(), (dest + ".old").c_str()), 0);
  ASSERT_EQ(::mkdir(dest.c_str(), 0755), 0);
  auto finished = save.finish();
  ASSERT_FALSE(finished.has_value());
  EXPECT_EQ(finished.error(), "Save directory changed. Choose it again.");
  EXPECT_TRUE(list_dir(dest).empty());
  // The staging file is still cleaned up where it really is.
  MUST(save.cleanup());
  save.mark_settled();
  EXPECT_TRUE(list_dir(dest + ".old").empty());
}

// Here nothing takes the old path, which gives a different message from a swapped directory. The
// save stays unsettled, so cleaning up is left to its release.
TEST_F(StagedSaveTest, DirectoryRemovedBeforeFinishIsRefused) {
  std::string data = "bytes";
  StagedSave save = MUST(stage(data));
  write_all(save, data, 100);
  ASSERT_EQ(::rename(dest.c_str(), (dest + ".old").c_str()), 0);
  auto finished = save.finish();
  ASSERT_FALSE(finished.has_value());
  EXPECT_EQ(finished.error(), "The chosen save directory is unavailable.");
}

TEST_F(StagedSaveTest, ReplacedStagingFileIsNeitherPublishedNorRemoved) {
  std::string data = "genuine";
  StagedSave save = MUST(stage(data));
  write_all(save, data, 100);
  std::string staging = dest + "/" + save.temporary();
  // The replacement holds the very same bytes, so length and digest would both match. Only the
  // identity of the file tells it apart, and the save must not publish or delete what it did not
  // create.
  testing::replace_file(staging, data);
  auto finished = save.finish();
  ASSERT_FALSE(finished.has_value());
  std::string retained = "Partial cleanup could not complete. Recovery record retained at " + save.recovery().path();
  EXPECT_EQ(finished.error(), retained);
  EXPECT_FALSE(path_exists(dest + "/out.bin"));
  // Cleanup fails with the same text as finish() and keeps the record, so the leftover can still
  // be found later.
  auto cleaned = save.cleanup();
  ASSERT_FALSE(cleaned.has_value());
  EXPECT_EQ(cleaned.error(), retained);
  EXPECT_TRUE(path_exists(staging));
  EXPECT_TRUE(path_exists(save.recovery().path()));
  save.mark_settled();  // keep the release from trying again
}

// A refused chunk changes nothing and the save stays usable: after an empty chunk and one of 101
// bytes, the two full chunks are still accepted. Ending a session on the first failure is the
// registry's rule, not the writer's.
TEST_F(StagedSaveTest, ChunkBounds) {
  std::string data = testing::pattern_bytes(250);
  {
    StagedSave save = MUST(stage(data));
    EXPECT_FALSE(save.write_chunk(ByteView()).has_value());
    std::string over(101, 'x');
    auto refused = save.write_chunk(as_bytes(over));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "Original chunk length is invalid.");
    MUST(save.write_chunk(as_bytes(data.substr(0, 100))));  // exactly the chunk limit
    MUST(save.write_chunk(as_bytes(data.substr(100, 100))));
    // 60 more would pass the declared 250.
    auto beyond = save.write_chunk(as_bytes(testing::pattern_bytes(60)));
    ASSERT_FALSE(beyond.has_value());
    EXPECT_EQ(beyond.error(), "Original chunk length is invalid.");
    // The refused 60 bytes are not partly taken: the count stays at 200 rather than going to 250
    // or 260.
    EXPECT_EQ(save.written(), 200u);
  }
  expect_clean();
}

TEST_F(StagedSaveTest, AWriteIsReportedOnceItsChunkIsInTheFile) {
  std::string data = testing::pattern_bytes(150);
  StagedSave save = MUST(stage(data));
  std::vector<std::size_t> on_disk;
  // Reads the staging file by its path at the moment of the call. A report made before the write
  // would record 0 and 100 instead of 100 and 150.
  auto report = [&] { on_disk.push_back(read_file(dest + "/" + save.temporary()).size()); };
  MUST(save.write_chunk(as_bytes(data.substr(0, 100)), report));
  EXPECT_FALSE(save.write_chunk(as_bytes(std::string(101, 'x')), report).has_value());
  MUST(save.write_chunk(as_bytes(data.substr(100)), report));
  // A refused chunk is never reported; the reported ones all count.
  EXPECT_EQ(on_disk, (std::vector<std::size_t>{100, 150}));
  EXPECT_EQ(MUST(save.finish()), dest + "/out.bin");
  EXPECT_EQ(read_file(dest + "/out.bin"), data);
  MUST(save.cleanup());
  save.mark_settled();
}

// One case sends 5 of 18 bytes, the other the full 18 with wrong content, which a length check
// alone would accept. Both give the same message.
TEST_F(StagedSaveTest, IntegrityMismatchPublishesNothing) {
  struct Case {
    const char* what;
    std::string declared_sha;
    std::string sent;
  };
  std::string data = "the declared bytes";
  std::vector<Case> cases = {
      {"short", sha_of(data), data.substr(0, 5)},
      {"other bytes", sha_of(data), std::string(data.size(), 'z')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each pass stages under the same name, which works only because the failed save before it
    // published nothing. The unsettled save is cleaned up as it goes out of scope.
    StagedSave save =
        MUST(StagedSave::new_with_limits(dest + "/out.bin", c.declared_sha, data.size(), journal, kSmall));
    MUST(save.write_chunk(as_bytes(c.sent)));
    auto finished = save.finish();
    ASSERT_FALSE(finished.has_value());
    EXPECT_EQ(finished.error(), "Original integrity did not match.");
    EXPECT_FALSE(path_exists(dest + "/out.bin"));
  }
  expect_clean();
}

// All the right bytes pass through write_chunk(), so a digest kept while writing would match. The
// change is visible only when the file is read again before publishing.
TEST_F(StagedSaveTest, FileChangedOnDiskByAnotherProcessFailsTheReRead) {
  struct Case {
    const char* what;
    std::string command;  // %s: the staging file
    const char* message;
  };
  // The commands edit the file in place, so it remains the save's own file and the identity check
  // does not step in. Overwriting the fourth byte with notrunc keeps the length at 300 and leaves
  // only the digest to differ; 4 and 304 bytes are already caught by their length.
  std::vector<Case> cases = {
      {"overwritten", "printf Z | dd of='%s' bs=1 seek=3 conv=notrunc status=none",
       "Original file SHA-256 did not match."},
      {"truncated", "truncate -s 4 '%s'", "Original file length did not match."},
      {"extended", "printf more >> '%s'", "Original file length did not match."},
  };
  std::string data = testing::pattern_bytes(300);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StagedSave save = MUST(stage(data));
    write_all(save, data, 100);
    std::string staging = dest + "/" + save.temporary();
    char command[512];
    std::snprintf(command, sizeof command, c.command.c_str(), staging.c_str());
    ASSERT_EQ(std::system(command), 0);
    auto finished = save.finish();
    ASSERT_FALSE(finished.has_value());
    EXPECT_EQ(finished.error(), c.message);
    EXPECT_FALSE(path_exists(dest + "/out.bin"));
  }
  expect_clean();
}

// The link is resolved once at staging. Both directory() and the path returned by finish() name
// the real directory, so callers must not expect the path they passed in.
TEST_F(StagedSaveTest, DirectoryGivenThroughALinkIsStagedInItsTarget) {
  std::string link = tmp / "shortcut";
  ASSERT_EQ(::symlink(dest.c_str(), link.c_str()), 0);
  std::string data = "via link";
  StagedSave save = MUST(StagedSave::new_with_limits(link + "/linked.txt", sha_of(data), data.size(), journal, kSmall));
  EXPECT_EQ(save.directory(), dest);
  EXPECT_EQ(staging_files(dest).size(), 1u);
  write_all(save, data, 100);
  EXPECT_EQ(MUST(save.finish()), dest + "/linked.txt");
}

TEST_F(StagedSaveTest, StagingRefusals) {
  struct Case {
    std::string destination;
    std::uint64_t length;
    SaveLimits limits;
    std::string message;
  };
  // Lengths 0 and 1001 lie just outside the accepted 1 to 1000. The strings with a NUL are built
  // with an explicit length of 4, as a plain literal would stop at the NUL; passed on as C strings
  // they would be cut to a different, valid path. The last row's length equals its own limit, so
  // only the free space check can refuse it.
  std::vector<Case> cases = {
      {dest + "/a", 0, kSmall, "Original exceeds the download limit."},
      {dest + "/a", 1001, kSmall, "Original exceeds the download limit."},
      {"", 1, kSmall, "Choose a save directory."},
      {"/", 1, kSmall, "Choose a save directory."},
      {"bare-name", 1, kSmall, "The chosen save directory is unavailable."},
      {tmp / "missing/a", 1, kSmall, "The chosen save directory is unavailable."},
      {dest + std::string("\0x/a", 4), 1, kSmall, "The chosen save directory is unavailable."},
      {dest + "/..", 1, kSmall, "Choose a valid filename."},
      {dest + "/.", 1, kSmall, "Choose a valid filename."},
      {dest + std::string("/a\0b", 4), 1, kSmall, "Choose a valid filename."},
      {dest + "/huge",
       9'007'199'254'740'991,
       {9'007'199'254'740'991, 65536, FreeSpaceCheck::Yes},
       "The export destination needs more free space."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.destination);
    // The digest need not fit the length, since these refusals come before any data is compared.
    auto staged = StagedSave::new_with_limits(c.destination, sha_of("x"), c.length, journal, c.limits);
    ASSERT_FALSE(staged.has_value());
    EXPECT_EQ(staged.error(), c.message);
  }
  expect_clean();
  EXPECT_TRUE(list_dir(dest).empty());
}

// The counterpart to the refused huge export: with the check on, 4 bytes pass and the save
// completes normally.
TEST_F(StagedSaveTest, FreeSpaceCheckPassesWhenSpaceSuffices) {
  std::string data = "fits";
  SaveLimits limits{1000, 100, FreeSpaceCheck::Yes};
  StagedSave save = MUST(StagedSave::new_with_limits(dest + "/fits", sha_of(data), data.size(), journal, limits));
  write_all(save, data, 100);
  EXPECT_TRUE(save.finish().has_value());
}

// The missing journal directory makes the record fail. The staging file must then go at once,
// because without a record nothing would lead a later recovery to it.
TEST_F(StagedSaveTest, UnwritableJournalRemovesTheStagingFileAgain) {
  auto staged = StagedSave::new_with_limits(dest + "/a", sha_of("x"), 1, tmp / "no-journal", kSmall);
  ASSERT_FALSE(staged.has_value());
  EXPECT_EQ(staged.error(), "Original recovery record could not be created.");
  EXPECT_TRUE(list_dir(dest).empty());
}

}  // namespace
}  // namespace rilo
