// The recovery journal on real directories: the record format, cleanup that
// removes only what it can prove, and the start-up scan with its checks.
#include "original_save/recovery.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/json.hpp"
#include "common/sys.hpp"
#include "save_test_support.hpp"
#include "support/testing.hpp"

namespace rilo {
namespace {

using namespace core;
using namespace original_save;

using testing::list_dir;
using testing::path_exists;
using testing::TempDir;
using testing::write_file;

// lstat describes the entry itself and not the target of a link. A function that returns a value
// cannot use ASSERT, so a failed call is recorded as a test failure and the zeroed struct is
// returned.
struct stat lstat_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Gives each test an empty private journal and an empty destination folder. Tests put a staging
// file and its record there, by leave_record or through Recovery::record, then change one thing
// and check what cleanup or the scan removes.
class RecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(journal.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(dest.c_str(), 0755), 0);
  }

  // A staging file in dest with its record in the journal, as a save in
  // another process would have left them.
  struct Left {
    std::string staging_path;
    std::string record_path;
  };
  // The staging file is written first, because the record needs its device and inode numbers. A
  // given parent changes only the path in the record: the file still goes to dest and the numbers
  // are still those of dest. The stamp fields stay unset, so a record made here is matched by
  // device and inode alone.
  Left leave_record(pid_t writer, const std::string& name = testing_name(), std::string parent = "") {
    std::string staging_path = dest + "/" + name;
    write_file(staging_path, "partial bytes", 0600);
    struct stat d = lstat_of(dest), f = lstat_of(staging_path);
    RecoveryRecord record;
    record.parent = parent.empty() ? dest : parent;
    record.parent_device = d.st_dev;
    record.parent_inode = d.st_ino;
    record.temporary = name;
    record.file_device = f.st_dev;
    record.file_inode = f.st_ino;
    record.writer_pid = static_cast<std::uint32_t>(writer);
    // The record is named after the staging file with ".json" added. The scan compares that name
    // with the "temporary" field, so the two must agree unless a test wants the record skipped.
    std::string record_path = journal + "/" + name + ".json";
    write_file(record_path, MUST(serialize_record(record)), 0600);
    return {staging_path, record_path};
  }
  static std::string testing_name() { return new_staging_name(); }

  // Declared before the two paths that are built from it.
  TempDir tmp;
  std::string journal = tmp / "journal";
  std::string dest = tmp / "dest";
};

TEST_F(RecoveryTest, StagingNamesAreHiddenRandomAndFixedLength) {
  std::string a = new_staging_name(), b = new_staging_name();
  EXPECT_NE(a, b);
  // The prefix takes 15 characters, the random part 32 and the suffix 5, so the suffix starts at
  // 47 and the whole name has 52. The digits are lower-case hex.
  EXPECT_EQ(a.size(), kStagingNameLength);
  EXPECT_EQ(a.rfind(".rilo-original-", 0), 0u);
  EXPECT_EQ(a.substr(47), ".part");
  for (char c : a.substr(15, 32)) EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(c)) && !std::isupper(c));
}

TEST_F(RecoveryTest, RecordIsCompactJsonInKeyOrderCreatedPrivate) {
  std::string name = new_staging_name();
  UniqueFd dir_fd = MUST(open_directory(dest));
  // O_EXCL makes sure the file is a new one, and opening it relative to dir_fd ties it to the
  // directory whose numbers go into the record.
  UniqueFd file_fd = MUST(sys::open_at(dir_fd.get(), name, O_RDWR | O_CREAT | O_EXCL, 0600));
  Recovery recovery = MUST(Recovery::record(journal, dest, dir_fd.get(), name, file_fd.get()));

  EXPECT_EQ(recovery.path(), journal + "/" + name + ".json");
  struct stat d = lstat_of(dest), f = lstat_of(dest + "/" + name), r = lstat_of(recovery.path());
  // The mask drops the file type bits and leaves the permissions, which must allow the owner
  // alone.
  EXPECT_EQ(r.st_mode & 0777, 0600u);
  // The stamp, each part where the file system keeps it.
  std::string stamp;
  // Birth time is one count of nanoseconds: 5 seconds and 7 nanoseconds give 5000000007. Either
  // part is left out where it is not available, so the expected text is built from what this file
  // system reports.
  if (auto birth = MUST(sys::birth_time_at(dir_fd.get(), name)))
    stamp += ",\"file_birth_ns\":" +
             std::to_string(static_cast<std::uint64_t>(birth->seconds) * 1000000000u + birth->nanoseconds);
  if (auto generation = sys::inode_generation(file_fd.get()))
    stamp += ",\"file_generation\":" + std::to_string(*generation);
  // Compared as text, so key order and the absence of spaces are part of the check. The stamp sits
  // between file_inode and writer_pid.
  std::string expected = "{\"version\":1,\"parent\":\"" + dest + "\",\"parent_device\":" + std::to_string(d.st_dev) +
                         ",\"parent_inode\":" + std::to_string(d.st_ino) + ",\"temporary\":\"" + name +
                         "\",\"file_device\":" + std::to_string(f.st_dev) +
                         ",\"file_inode\":" + std::to_string(f.st_ino) + stamp +
                         ",\"writer_pid\":" + std::to_string(::getpid()) + "}";
  EXPECT_EQ(testing::read_file(recovery.path()), expected);

  // The same staging name cannot be journalled twice.
  auto again = Recovery::record(journal, dest, dir_fd.get(), name, file_fd.get());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "Original recovery record could not be created.");
}

TEST_F(RecoveryTest, RecordRefusesAPathThatIsNotUtf8AndLeavesNoRecord) {
  std::string name = new_staging_name();
  UniqueFd dir_fd = MUST(open_directory(dest));
  UniqueFd file_fd = MUST(sys::open_at(dir_fd.get(), name, O_RDWR | O_CREAT | O_EXCL, 0600));
  // The byte 0xFF never occurs in UTF-8, so the path cannot be written as JSON text. The
  // descriptor is that of the real dest, which leaves the path text as the only fault.
  auto made = Recovery::record(journal, dest + "/\xff", dir_fd.get(), name, file_fd.get());
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error(), "Original recovery record is invalid.");
  // The refusal must not leave even an empty record file behind.
  EXPECT_TRUE(list_dir(journal).empty());
}

TEST_F(RecoveryTest, ParseRefusesAnythingButTheEightKeysAndTheStamp) {
  std::string good =
      R"({"version":1,"parent":"/p","parent_device":1,"parent_inode":2,"temporary":"t","file_device":3,"file_inode":4,"writer_pid":5})";
  EXPECT_TRUE(parse_record(good).has_value());
  EXPECT_EQ(parse_record(good)->file_birth_ns, std::nullopt);  // written before stamps were kept
  EXPECT_EQ(parse_record(good)->file_generation, std::nullopt);
  auto stamped = parse_record(
      R"({"version":1,"parent":"/p","parent_device":1,"parent_inode":2,"temporary":"t","file_device":3,"file_inode":4,"file_birth_ns":18446744073709551615,"file_generation":4294967295,"writer_pid":5})");
  // Both stamp fields are at the largest value of their type, 64 bits for the birth time and 32
  // for the generation, and must come through without loss.
  ASSERT_TRUE(stamped.has_value());
  EXPECT_EQ(stamped->file_birth_ns, 18446744073709551615u);
  EXPECT_EQ(stamped->file_generation, 4294967295u);
  // A generation without a birth time is accepted: the two parts of the stamp are optional
  // independently of each other.
  EXPECT_EQ(
      parse_record(
          R"({"version":1,"parent":"/p","parent_device":1,"parent_inode":2,"temporary":"t","file_device":3,"file_inode":4,"file_generation":7,"writer_pid":5})")
          ->file_generation,
      7u);
  // Each text breaks one rule. In order: generation over 32 bits, negative birth time, birth time
  // as a string, writer_pid missing, an unknown key, version 256, negative device, fractional
  // inode, pid over 32 bits, parent not a string, a key given twice even with equal values, and an
  // array in place of the object.
  for (
      std::string bad : {
          R"({"version":1,"parent":"/p","parent_device":1,"parent_inode":2,"temporary":"t","file_device":3,"file_inode":4,"file_generation":4294967296,"writer_pid":5})",
          R"({"version":1,"parent":"/p","parent_device":1,"parent_inode":2,"temporary":"t","file_device":3,"file_inode":4,"file_birth_ns":-1,"writer_pid":5})",
          R"({"version":1,"parent":"/p","parent_device":1,"parent_inode":2,"temporary":"t","file_device":3,"file_inode":4,"file_birth_ns":"1","writer_pid":5})",
          R"({"version":1,"parent":"/p","parent_device":1,"parent_inode":2,"temporary":"t","file_device":3,"file_inode":4})",
          R"({"version":1,"parent":"/p","parent_device":1,"parent_inode":2,"temporary":"t","file_device":3,"file_inode":4,"writer_pid":5,"x":1})",
          R"({"version":256,"parent":"/p","parent_device":1,"parent_inode":2,"temporary":"t","file_device":3,"file_inode":4,"writer_pid":5})",
          R"({"version":1,"parent":"/p","parent_device":-1,"parent_inode":2,"temporary":"t","file_device":3,"file_inode":4,"writer_pid":5})",
          R"({"version":1,"parent":"/p","parent_device":1,"parent_inode":2.5,"temporary":"t","file_device":3,"file_inode":4,"writer_pid":5})",
          R"({"version":1,"parent":"/p","parent_device":1,"parent_inode":2,"temporary":"t","file_device":3,"file_inode":4,"writer_pid":4294967296})",
          R"({"version":1,"parent":7,"parent_device":1,"parent_inode":2,"temporary":"t","file_device":3,"file_inode":4,"writer_pid":5})",
          R"({"version":1,"version":1,"parent":"/p","parent_device":1,"parent_inode":2,"temporary":"t","file_device":3,"file_inode":4,"writer_pid":5})",
          R"([1])",
      })
    EXPECT_FALSE(parse_record(bad).has_value()) << bad;
}

TEST_F(RecoveryTest, CleanupRemovesOnlyWhatItProves) {
  // Proven: staging file and record go.
  {
    // The writer is this very process, so cleanup_in does not ask whether the writer is dead. That
    // question belongs to the scan, which leaves records of live writers alone.
    auto left = leave_record(::getpid());
    // Recovery gets the path, the parsed content and the identity the record file has at this
    // moment. The identity is what later shows whether the record was replaced.
    Recovery recovery(left.record_path, MUST(parse_record(testing::read_file(left.record_path))),
                      identity_of(lstat_of(left.record_path)));
    UniqueFd dir_fd = MUST(open_directory(dest));
    EXPECT_TRUE(recovery.cleanup_in(dir_fd.get()).has_value());
    EXPECT_FALSE(path_exists(left.staging_path));
    EXPECT_FALSE(path_exists(left.record_path));
  }
  // Staging file already gone: the record alone goes.
  {
    auto left = leave_record(::getpid());
    ::unlink(left.staging_path.c_str());
    Recovery recovery(left.record_path, MUST(parse_record(testing::read_file(left.record_path))),
                      identity_of(lstat_of(left.record_path)));
    // A missing staging file leaves nothing to prove or remove, so it counts as success and the
    // record is no longer needed.
    UniqueFd dir_fd = MUST(open_directory(dest));
    EXPECT_TRUE(recovery.cleanup_in(dir_fd.get()).has_value());
    EXPECT_FALSE(path_exists(left.record_path));
  }
  // Staging file replaced by another file: nothing is removed.
  {
    auto left = leave_record(::getpid());
    // The name now leads to a file with another identity than the recorded one. A matching name
    // alone must never be enough to delete.
    testing::replace_file(left.staging_path, "someone else's");
    Recovery recovery(left.record_path, MUST(parse_record(testing::read_file(left.record_path))),
                      identity_of(lstat_of(left.record_path)));
    UniqueFd dir_fd = MUST(open_directory(dest));
    auto cleaned = recovery.cleanup_in(dir_fd.get());
    ASSERT_FALSE(cleaned.has_value());
    // The message carries the record's full path, so whoever reads it can find what was kept.
    EXPECT_EQ(cleaned.error(), "Partial cleanup could not complete. Recovery record retained at " + left.record_path);
    EXPECT_EQ(testing::read_file(left.staging_path), "someone else's");
    EXPECT_TRUE(path_exists(left.record_path));
  }
  // Record file replaced after it was examined: the record stays.
  {
    auto left = leave_record(::getpid());
    Recovery recovery(left.record_path, MUST(parse_record(testing::read_file(left.record_path))),
                      identity_of(lstat_of(left.record_path)));
    // The new record has the same text but is a different file, so comparing content would not
    // notice the change. Recovery has to be built before this line, otherwise it would take the
    // identity of the new file.
    testing::replace_file(left.record_path, testing::read_file(left.record_path));
    UniqueFd dir_fd = MUST(open_directory(dest));
    // Only the failure and the kept record are checked here. What happens to the staging file in
    // this case is left open.
    EXPECT_FALSE(recovery.cleanup_in(dir_fd.get()).has_value());
    EXPECT_TRUE(path_exists(left.record_path));
  }
}

TEST_F(RecoveryTest, CleanupRefusesASwappedDirectory) {
  auto left = leave_record(::getpid());
  Recovery recovery(left.record_path, MUST(parse_record(testing::read_file(left.record_path))),
                    identity_of(lstat_of(left.record_path)));
  // The recorded directory moves away with its inode and a new one takes its path. The path in the
  // record still resolves, but the device and inode pair no longer matches.
  ASSERT_EQ(::rename(dest.c_str(), (dest + ".moved").c_str()), 0);
  ASSERT_EQ(::mkdir(dest.c_str(), 0755), 0);
  // staging_path is only text, so it now leads into the new directory. The original staging file
  // lies in the moved one.
  write_file(left.staging_path, "same name, other directory", 0600);
  // The descriptor belongs to the new directory. Cleanup has to compare it with the recorded
  // parent before it trusts any name inside it.
  UniqueFd dir_fd = MUST(open_directory(dest));
  EXPECT_FALSE(recovery.cleanup_in(dir_fd.get()).has_value());
  EXPECT_TRUE(path_exists(left.staging_path));
  EXPECT_TRUE(path_exists(left.record_path));
}

TEST_F(RecoveryTest, ScanCleansAfterADeadWriterAndLeavesALiveOneAlone) {
  // The two records differ only in the writer's pid and the random name, so the pid decides which
  // one is cleaned.
  auto dead = leave_record(testing::dead_pid());
  auto alive = leave_record(::getpid());
  auto notices = MUST(prepare_journal(journal));
  // A successful cleanup is not reported, and neither is a record left to its live writer.
  EXPECT_TRUE(notices.empty());
  EXPECT_FALSE(path_exists(dead.staging_path));
  EXPECT_FALSE(path_exists(dead.record_path));
  EXPECT_TRUE(path_exists(alive.staging_path));
  EXPECT_TRUE(path_exists(alive.record_path));
  EXPECT_EQ(lstat_of(journal).st_mode & 0777, 0700u);
}

TEST_F(RecoveryTest, ScanReportsWhatItCannotProveAndKeepsIt) {
  auto replaced = leave_record(testing::dead_pid());
  testing::replace_file(replaced.staging_path, "not ours");
  // The recorded parent was never created, so the scan cannot reach the directory to prove
  // anything. A parent that cannot be found is not taken to mean that the staging file is gone.
  auto lost_parent = leave_record(testing::dead_pid(), new_staging_name(), tmp / "gone");

  auto notices = MUST(prepare_journal(journal));
  std::vector<std::string> expected = {
      "Partial cleanup could not complete. Recovery record retained at " + replaced.record_path,
      "Partial cleanup could not complete. Recovery record retained at " + lost_parent.record_path};
  // A directory listing has no promised order, so both lists are sorted before they are compared.
  std::sort(notices.begin(), notices.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(notices, expected);
  EXPECT_EQ(testing::read_file(replaced.staging_path), "not ours");
  EXPECT_TRUE(path_exists(replaced.record_path));
  EXPECT_TRUE(path_exists(lost_parent.record_path));
}

// Two outcomes need keeping apart: a valid record whose cleanup fails gives a notice, while a
// record that fails a check is passed over without one. In both the files stay.
TEST_F(RecoveryTest, ScanSkipsRecordsThatFailAnyCheckSilently) {
  // Every case uses a dead writer, so the record would be cleaned up were it not spoiled. Only the
  // spoiled part can be what keeps it.
  const pid_t gone = testing::dead_pid();
  // Replaces the first match and writes the file back with mode 0600, so the permission check
  // still passes. If the text is not found, replace throws, so a change in the record format
  // cannot turn a case into a silent no-op.
  auto rewrite = [](const std::string& path, const std::string& from, const std::string& to) {
    std::string text = testing::read_file(path);
    text.replace(text.find(from), from.size(), to);
    write_file(path, text, 0600);
  };
  // spoil gets the path of the record and the staging name, and damages one property of an
  // otherwise valid record.
  struct Case {
    const char* what;
    std::function<void(const std::string& record, const std::string& name)> spoil;
  };
  // Most cases keep the rest of the record valid. The 16384 added spaces are legal after JSON, so
  // only the size can refuse that file, and the relative parent merely loses its leading slash.
  std::vector<Case> cases = {
      {"readable by group", [](auto& record, auto&) { ::chmod(record.c_str(), 0640); }},
      {"extra key", [&](auto& record, auto&) { rewrite(record, "{\"version\"", "{\"extra\":1,\"version\""); }},
      {"version 2", [&](auto& record, auto&) { rewrite(record, "\"version\":1", "\"version\":2"); }},
      {"too large",
       [](auto& record, auto&) { write_file(record, testing::read_file(record) + std::string(16384, ' '), 0600); }},
      {"relative parent", [&](auto& record, auto&) { rewrite(record, "\"parent\":\"/", "\"parent\":\""); }},
      {"writer pid 0",
       [&](auto& record, auto&) { rewrite(record, "\"writer_pid\":" + std::to_string(gone), "\"writer_pid\":0"); }},
      {"writer pid negative as i32",
       [&](auto& record, auto&) {
         // 4294967295 fits the unsigned field but is -1 as a signed 32-bit pid. To kill(), both 0
         // and -1 stand for groups of processes and not for one writer.
         rewrite(record, "\"writer_pid\":" + std::to_string(gone), "\"writer_pid\":4294967295");
       }},
      {"temporary differs",
       [&](auto& record, auto& name) {
         // Swaps the leading dot for an "x", so the length stays the same and only the comparison
         // with the file name can fail.
         rewrite(record, "\"temporary\":\"" + name, "\"temporary\":\"x" + name.substr(1));
       }},
      {"not json", [](auto& record, auto&) { write_file(record, "not json", 0600); }},
      {"symbolic link",
       [](auto& record, auto&) {
         // The link leads to a complete, valid record, so following it would pass the other
         // checks. The scan must judge the entry itself.
         std::string target = record + ".target";
         ::rename(record.c_str(), target.c_str());
         ::symlink(target.c_str(), record.c_str());
       }},
  };
  // Giving a file to another user takes root, so this case is added only when the test runs as
  // root.
  if (::geteuid() == 0)
    cases.push_back({"owned by another user", [](auto& record, auto&) { (void)::chown(record.c_str(), 4242, 4242); }});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Chosen here and not by leave_record's default, because spoil needs the name to find it in
    // the record text.
    std::string name = new_staging_name();
    auto left = leave_record(gone, name);
    c.spoil(left.record_path, name);
    auto notices = MUST(prepare_journal(journal));
    EXPECT_TRUE(notices.empty());
    // The staging file is checked along with the record: an untrusted record must not cause a
    // deletion.
    EXPECT_TRUE(path_exists(left.staging_path));
    EXPECT_TRUE(path_exists(left.record_path));
    // Leave the journal clean for the next case.
    for (auto& entry : list_dir(journal)) ::unlink((journal + "/" + entry).c_str());
  }
}

// The writer died mid-save; its staging file was deleted and another file
// was created under the same name, getting the freed inode number (ext4
// hands it out again at once, most of the time). The record is pointed at
// the new file's number so that the case holds on every run.
TEST_F(RecoveryTest, AFileThatReusedTheStagingInodeIsNeitherRemovedNorVerified) {
  // This test goes through Recovery::record and not leave_record, because the record needs the
  // real stamp of the first file.
  std::string name = new_staging_name();
  std::string staging = dest + "/" + name;
  {
    // The block closes both descriptors before the unlink below, since an open descriptor would
    // keep the old inode in use. The returned Recovery is dropped at once, and the record file
    // outlives it.
    UniqueFd dir_fd = MUST(open_directory(dest));
    UniqueFd file_fd = MUST(sys::open_at(dir_fd.get(), name, O_RDWR | O_CREAT | O_EXCL, 0600));
    MUST(Recovery::record(journal, dest, dir_fd.get(), name, file_fd.get()));
  }
  std::string record_path = journal + "/" + name + ".json";
  Json record = MUST(parse_json(testing::read_file(record_path)));
  ASSERT_EQ(::unlink(staging.c_str()), 0);
  write_file(staging, "someone else's", 0600);
  struct stat reused = lstat_of(staging);
  // With device and inode now equal to those of the new file, only the stamp can tell the two
  // apart. The test therefore relies on a file system that keeps a birth time or a generation.
  record["file_device"] = static_cast<std::uint64_t>(reused.st_dev);
  record["file_inode"] = static_cast<std::uint64_t>(reused.st_ino);

  // At finish (the writer still running): the staging name is not proven.
  Recovery running(record_path, MUST(parse_record(to_json_text(record))), identity_of(lstat_of(record_path)));
  UniqueFd dir_fd = MUST(open_directory(dest));
  // verify_partial must refuse before anything is done with the staging name, and it answers with
  // the same message as a failed cleanup.
  auto verified = running.verify_partial(dir_fd.get());
  ASSERT_FALSE(verified.has_value());
  EXPECT_EQ(verified.error(), "Partial cleanup could not complete. Recovery record retained at " + record_path);

  // At the next start: nothing is removed, and the record is reported.
  record["writer_pid"] = static_cast<std::uint32_t>(testing::dead_pid());
  // Until now the record named this process, and the scan would have left it to its live writer. A
  // dead pid makes the scan examine the staging file.
  write_file(record_path, to_json_text(record), 0600);
  auto notices = MUST(prepare_journal(journal));
  EXPECT_EQ(notices,
            std::vector<std::string>{"Partial cleanup could not complete. Recovery record retained at " + record_path});
  EXPECT_EQ(testing::read_file(staging), "someone else's");
  EXPECT_TRUE(path_exists(record_path));
}

TEST_F(RecoveryTest, ScanAcceptsCapitalHexNamesButComparesTemporaryExactly) {
  const pid_t gone = testing::dead_pid();
  std::string upper = ".rilo-original-" + std::string(32, 'A') + ".part";
  // The file name and "temporary" both use capitals and match exactly, so the record is valid and
  // gets cleaned up.
  auto exact = leave_record(gone, upper);
  auto notices = MUST(prepare_journal(journal));
  EXPECT_TRUE(notices.empty());
  EXPECT_FALSE(path_exists(exact.record_path));
  EXPECT_FALSE(path_exists(exact.staging_path));

  // Name in capitals, "temporary" in lower case: skipped.
  std::string lower = ".rilo-original-" + std::string(32, 'b') + ".part";
  auto left = leave_record(gone, lower);
  std::string upper_record = journal + "/.rilo-original-" + std::string(32, 'B') + ".part.json";
  // Only the record file is renamed, while its content keeps the lower-case name. The hex digits
  // have the same value in either case, yet the scan treats the two names as different and skips
  // the record without a notice.
  ASSERT_EQ(::rename(left.record_path.c_str(), upper_record.c_str()), 0);
  EXPECT_TRUE(MUST(prepare_journal(journal)).empty());
  EXPECT_TRUE(path_exists(upper_record));
  EXPECT_TRUE(path_exists(left.staging_path));
}

TEST_F(RecoveryTest, ScanStopsBeyond128Entries) {
  // None of these entries is a recovery record, yet they count towards the limit. 128 entries pass
  // and the 129th, entry-128, makes the whole scan fail.
  for (int i = 0; i < 128; ++i) write_file(journal + "/entry-" + std::to_string(i), "", 0600);
  EXPECT_TRUE(prepare_journal(journal).has_value());
  write_file(journal + "/entry-128", "", 0600);
  auto scanned = prepare_journal(journal);
  ASSERT_FALSE(scanned.has_value());
  EXPECT_EQ(scanned.error(), "Original recovery needs review before another save.");
}

TEST_F(RecoveryTest, ScanRefusesAJournalThatIsNotAPrivateDirectory) {
  std::string link = tmp / "linked-journal";
  // The link points to a journal that would be accepted by its own path, so the refusal is due to
  // the link itself.
  ASSERT_EQ(::symlink(journal.c_str(), link.c_str()), 0);
  auto linked = prepare_journal(link);
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error(), "Original recovery directory is not owned by this user.");

  write_file(tmp / "plain-file", "", 0600);
  // A plain file gets a different message from the link.
  auto file = prepare_journal(tmp / "plain-file");
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error(), "Original recovery directory is unavailable.");

  // Missing parents are created, and the directory is closed to others.
  std::string nested = tmp / "a/b/journal";
  EXPECT_TRUE(prepare_journal(nested).has_value());
  // The mode is read back from disk, because the directory was made by prepare_journal and not by
  // the fixture.
  EXPECT_EQ(lstat_of(nested).st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace rilo
