// Save sessions on real directories: reservation rules, the session taken out
// during each operation, expiry, blocking after a failed cleanup, aborts.
#include "original_save/save_registry.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "save_test_support.hpp"
#include "support/testing.hpp"

namespace rilo {
namespace {

using namespace core;
using namespace original_save;

using testing::list_dir;
using testing::path_exists;
using testing::sha_of;
using testing::staging_files;
using testing::TempDir;

// Times are nanosecond counts, so the bare 0, 1, 2 and 3 passed in some tests are practically the
// same instant and cannot bring a session near its expiry.
constexpr MonotonicNs kSecond = 1'000'000'000;
constexpr const char* kGone = "Original save session is no longer available.";
constexpr const char* kBusy = "Finish or cancel the current original download first.";

// Only dest is created here. The journal directory is left to configure(), and staging would fail
// without it.
class SaveRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(dest.c_str(), 0755), 0);
    EXPECT_TRUE(MUST(registry.configure(journal)).empty());
  }

  // A staged session of "main" for data, saved as name.
  std::string staged_session(const std::string& data, const std::string& name = "out.bin", MonotonicNs at = 0) {
    // The id comes from reserve() and start() must be given the same owner and id. Length and
    // digest are declared from data before a byte is sent, so a test can then send too little, too
    // much or something else.
    std::string id = MUST(registry.reserve("main", at));
    MUST(registry.start(SaveVariant::Original, "main", id, dest + "/" + name, sha_of(data), data.size(), at));
    return id;
  }

  // Staging files are recognised by their name prefix, so a published file in dest does not count
  // against this check.
  void expect_clean() {
    EXPECT_TRUE(staging_files(dest).empty());
    EXPECT_TRUE(list_dir(journal).empty());
  }

  // The order matters: journal and dest are built from tmp, and registry comes last so that it is
  // destroyed while tmp still exists.
  TempDir tmp;
  std::string journal = tmp / "journal";
  std::string dest = tmp / "dest";
  SaveRegistry registry;
};

// One session per owner and two in total. The third owner holds nothing yet, so its refusal can
// only come from the total, and the count of 2 shows that refused reservations leave nothing
// behind.
TEST_F(SaveRegistryTest, ReservationRules) {
  std::string first = MUST(registry.reserve("main", 0));
  EXPECT_EQ(first.size(), 32u);
  auto same_owner = registry.reserve("main", 0);
  ASSERT_FALSE(same_owner.has_value());
  EXPECT_EQ(same_owner.error(), kBusy);
  std::string other = MUST(registry.reserve("popup", 0));
  EXPECT_NE(first, other);
  auto third = registry.reserve("third", 0);
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(third.error(), kBusy);
  EXPECT_EQ(registry.session_count(), 2u);
}

// The data is 3145733 bytes, so the loop writes at 0, 1048576, 2097152 and 3145728. The first
// three chunks are exactly at the variant's limit and substr cuts the last one to 5 bytes.
TEST_F(SaveRegistryTest, FullSessionSavesAndLeavesOneLink) {
  std::string data = testing::pattern_bytes(3 * 1024 * 1024 + 5);
  std::string id = staged_session(data);
  for (std::size_t at = 0; at < data.size(); at += 1048576)
    MUST(registry.write("main", id, as_bytes(std::string_view(data).substr(at, 1048576)), 1));
  EXPECT_EQ(MUST(registry.finish("main", id, 2)), dest + "/out.bin");
  EXPECT_EQ(testing::read_file(dest + "/out.bin"), data);
  EXPECT_EQ(registry.session_count(), 0u);
  expect_clean();
  // The id is spent.
  auto again = registry.finish("main", id, 3);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), kGone);
}

// A reservation that was never started has no destination, and a write or finish on it does not
// just fail but uses it up.
TEST_F(SaveRegistryTest, ReservedSessionWithoutDestinationEndsOnWriteOrFinish) {
  std::string id = MUST(registry.reserve("main", 0));
  auto written = registry.write("main", id, as_bytes(std::string("x")), 0);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), "Choose a Save destination first.");
  EXPECT_EQ(registry.find(id), nullptr);

  // Reserving for "main" again works only because the failed write released the owner's place.
  id = MUST(registry.reserve("main", 0));
  auto finished = registry.finish("main", id, 0);
  ASSERT_FALSE(finished.has_value());
  EXPECT_EQ(finished.error(), "Choose a Save destination first.");
  EXPECT_EQ(registry.session_count(), 0u);
}

// For write and finish a foreign session looks the same as an unknown id, while abort says that
// another window owns it. The refused "a" must not be counted either: with it, the owner's three
// bytes would make 4 of the declared 3 and be refused.
TEST_F(SaveRegistryTest, AnotherOwnerCannotTouchASession) {
  std::string id = staged_session("abc");
  auto written = registry.write("popup", id, as_bytes(std::string("a")), 0);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), kGone);
  auto finished = registry.finish("popup", id, 0);
  ASSERT_FALSE(finished.has_value());
  EXPECT_EQ(finished.error(), kGone);
  EXPECT_EQ(registry.abort("popup", id), "Original save session belongs to another window.");
  // Still alive for its owner.
  MUST(registry.write("main", id, as_bytes(std::string("abc")), 0));
  EXPECT_TRUE(registry.finish("main", id, 0).has_value());
}

// Four bytes against a declared length of 3 are refused although they are far below the chunk
// limit. The next write would have fitted, so its error shows that the session itself is gone.
TEST_F(SaveRegistryTest, FailedWriteEndsTheSessionAndCleansUp) {
  std::string id = staged_session("abc");
  auto written = registry.write("main", id, as_bytes(std::string("abcd")), 0);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), "Original chunk length is invalid.");
  auto again = registry.write("main", id, as_bytes(std::string("a")), 0);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), kGone);
  expect_clean();
  // Blocking is kept for cleanups that fail; a failed write with a complete cleanup must not stop
  // later reservations.
  EXPECT_TRUE(registry.blocked().empty());
}

// Two of three declared bytes arrive, which finish() reports as an integrity failure. The empty
// dest shows that neither the staging file nor out.bin remains.
TEST_F(SaveRegistryTest, FailedFinishCleansUpAndEnds) {
  std::string id = staged_session("abc");
  MUST(registry.write("main", id, as_bytes(std::string("ab")), 0));
  auto finished = registry.finish("main", id, 0);
  ASSERT_FALSE(finished.has_value());
  EXPECT_EQ(finished.error(), "Original integrity did not match.");
  expect_clean();
  EXPECT_TRUE(list_dir(dest).empty());
  EXPECT_EQ(registry.session_count(), 0u);
}

// The result of abort is an optional error text, so nullopt means there is nothing to report.
// Repeating an abort or naming an id that never existed gives the same answer, so callers need not
// track whether a session is still open.
TEST_F(SaveRegistryTest, AbortCleansUpAndUnknownIdsAreFine) {
  std::string id = staged_session("abc");
  EXPECT_EQ(registry.abort("main", id), std::nullopt);
  expect_clean();
  EXPECT_EQ(registry.abort("main", id), std::nullopt);
  EXPECT_EQ(registry.abort("main", "0123"), std::nullopt);
}

// Idle time counts from the last write, not from the start. At 129.9 s the session has been idle
// for 119.9 s, which is 119 whole seconds and too few; counted from the start at 0 it would
// already be over the limit.
TEST_F(SaveRegistryTest, IdleStagedSessionsExpireAfter120WholeSeconds) {
  std::string id = staged_session("abcdef", "out.bin", 0);
  MUST(registry.write("main", id, as_bytes(std::string("abc")), 10 * kSecond));  // touched at 10 s
  EXPECT_TRUE(registry.expire(10 * kSecond + 119 * kSecond + 900'000'000).empty());
  EXPECT_NE(registry.find(id), nullptr);
  // A clock that seems to run backwards counts as no time.
  EXPECT_TRUE(registry.expire(0).empty());
  EXPECT_NE(registry.find(id), nullptr);
  EXPECT_TRUE(registry.expire(130 * kSecond).empty());  // exactly 120 s: cleaned without a notice
  EXPECT_EQ(registry.find(id), nullptr);
  expect_clean();
}

// The write arrives exactly 120 s after the start. Expiry is applied before the session is handed
// out, so a late write cannot revive it by touching it.
TEST_F(SaveRegistryTest, ExpiryRunsOnTakeAndReserveToo) {
  std::string id = staged_session("abc", "out.bin", 0);
  auto written = registry.write("main", id, as_bytes(std::string("a")), 120 * kSecond);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), kGone);
  expect_clean();

  // From 200 s to 320 s is again 120 s. "main" still owns this session, so the reservation below
  // would be answered with kBusy if expiry ran after the owner check.
  staged_session("abc", "out.bin", 200 * kSecond);
  MUST(registry.reserve("main", 320 * kSecond));  // the old one expired first
}

// The idle limit applies once a destination is set; 600 s is five times that limit and the bare
// reservation is still found.
TEST_F(SaveRegistryTest, ReservedSessionsNeverExpire) {
  std::string id = MUST(registry.reserve("main", 0));
  EXPECT_TRUE(registry.expire(600 * kSecond).empty());
  EXPECT_NE(registry.find(id), nullptr);
}

// Without configure() a reservation succeeds and the missing journal shows up only in start().
// Each pass reserves for "main" again, which would be refused if the failed start had kept the
// session.
TEST_F(SaveRegistryTest, StartOnAnUnconfiguredRegistryConsumesTheReservation) {
  SaveRegistry fresh;
  for (auto [variant, message] : {std::pair{SaveVariant::Original, "Original recovery journal is unavailable."},
                                  std::pair{SaveVariant::BulkImport, "Original recovery journal is unavailable."},
                                  std::pair{SaveVariant::Export, "Export recovery journal is unavailable."}}) {
    std::string id = MUST(fresh.reserve("main", 0));
    auto started = fresh.start(variant, "main", id, dest + "/a", sha_of("x"), 1, 0);
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error(), message);
    EXPECT_EQ(fresh.session_count(), 0u);
  }
}

TEST_F(SaveRegistryTest, VariantLimits) {
  struct Case {
    SaveVariant variant;
    std::uint64_t largest;
    std::size_t chunk;
  };
  // Each row gives the variant, its largest total length and its largest chunk; the two import and
  // original rows share the chunk size and differ in total.
  for (const auto& c :
       {Case{SaveVariant::Original, 104'857'600, 1'048'576}, Case{SaveVariant::BulkImport, 1'073'741'824, 1'048'576},
        Case{SaveVariant::Export, 9'007'199'254'740'991, 65'536}}) {
    EXPECT_EQ(rules_for(c.variant).limits.total_length, c.largest);
    std::string id = MUST(registry.reserve("main", 0));
    // One byte past the total is refused before anything is staged for good, and the reservation
    // goes with it, so a new id is needed below.
    auto over = registry.start(c.variant, "main", id, dest + "/big", sha_of("x"), c.largest + 1, 0);
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error(), "Original exceeds the download limit.");

    // The data is one byte longer than a chunk. The first write fills a chunk exactly and is
    // accepted; the second offers 2 bytes where 1 is left and is refused by the declared length.
    // That failure ends the session, which frees "main" for the next row.
    std::string data(c.chunk + 1, 'q');
    id = MUST(registry.reserve("main", 0));
    MUST(registry.start(c.variant, "main", id, dest + "/chunked", sha_of(data), data.size(), 0));
    MUST(registry.write("main", id, as_bytes(std::string_view(data).substr(0, c.chunk)), 0));
    auto big = registry.write("main", id, as_bytes(std::string_view(data).substr(0, 2)), 0);
    ASSERT_FALSE(big.has_value());
    EXPECT_EQ(big.error(), "Original chunk length is invalid.");
  }
  expect_clean();
}

// Two owners each lose control of their staging file, one found by finish and one by abort, to
// show that every failure text is kept and handed to the next reservation.
TEST_F(SaveRegistryTest, CleanupThatCannotCompleteBlocksNewReservations) {
  std::string data = "abc";
  std::string first = staged_session(data, "one.bin");
  std::string second = MUST(registry.reserve("popup", 0));
  MUST(registry.start(SaveVariant::Original, "popup", second, dest + "/two.bin", sha_of(data), 3, 0));
  // All declared bytes are sent, so the finish below cannot fail merely for missing data.
  MUST(registry.write("main", first, as_bytes(data), 0));

  // Both staging files are swapped for files that are not the program's.
  auto sabotage = [&](const std::string& id) {
    // Both paths are copied out now because the slot can no longer be looked up once finish or
    // abort has ended the session.
    const SaveRegistry::Slot* slot = registry.find(id);
    std::string staging = dest + "/" + slot->staged->temporary();
    testing::replace_file(staging, "not ours");
    return std::pair{staging, slot->staged->recovery().path()};
  };
  auto [staging1, record1] = sabotage(first);
  auto [staging2, record2] = sabotage(second);
  std::string retained1 = "Partial cleanup could not complete. Recovery record retained at " + record1;
  std::string retained2 = "Partial cleanup could not complete. Recovery record retained at " + record2;

  auto finished = registry.finish("main", first, 0);
  ASSERT_FALSE(finished.has_value());
  // The text appears twice: finishing reports it on meeting the foreign file, and the cleanup that
  // follows the failure reports it again. The registry joins both with a space.
  EXPECT_EQ(finished.error(), retained1 + " " + retained1);
  EXPECT_EQ(registry.abort("popup", second), retained2);
  // A file that is not the program's must not be deleted, and its record has to stay as the only
  // pointer to what was left behind.
  for (const auto& path : {staging1, record1, staging2, record2}) EXPECT_TRUE(path_exists(path)) << path;
  EXPECT_EQ(testing::read_file(staging1), "not ours");
  EXPECT_FALSE(path_exists(dest + "/one.bin"));

  auto refused = registry.reserve("main", 0);
  ASSERT_FALSE(refused.has_value());
  // The refusal lists the stored texts in the order the failures happened, instead of kBusy.
  EXPECT_EQ(refused.error(), retained1 + " " + retained1 + " " + retained2);
}

// A plain file stands where the journal directory should be. Unlike a registry that was never
// configured, one whose configure() failed already refuses at reserve().
TEST_F(SaveRegistryTest, ConfigureFailureBlocksEveryReservation) {
  SaveRegistry broken;
  testing::write_file(tmp / "not-a-dir", "");
  auto configured = broken.configure(tmp / "not-a-dir");
  ASSERT_FALSE(configured.has_value());
  auto refused = broken.reserve("main", 0);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Original recovery directory is unavailable.");
}

TEST_F(SaveRegistryTest, AbortOwnerAndAbortAll) {
  std::string main_id = staged_session("abc", "a.bin");
  std::string popup_id = MUST(registry.reserve("popup", 0));
  EXPECT_TRUE(registry.abort_owner("popup").empty());
  EXPECT_EQ(registry.find(popup_id), nullptr);
  EXPECT_NE(registry.find(main_id), nullptr);
  // Popup reserves again so that abort_all() meets two owners, one session with a staging file and
  // one that is only reserved.
  MUST(registry.reserve("popup", 0));
  EXPECT_TRUE(registry.abort_all().empty());
  EXPECT_EQ(registry.session_count(), 0u);
  expect_clean();
}

}  // namespace
}  // namespace rilo
