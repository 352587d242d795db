// A save interrupted by SIGKILL in a real rilo-headless process, and what the
// next start's journal scan does about it.
#include <signal.h>
#include <sys/stat.h>

#include "headless_save_support.hpp"

namespace rilo {
namespace {

using namespace core;

using testing::list_dir;
using testing::path_exists;
using testing::SaveDriver;
using testing::staging_files;
using testing::TempDir;

class CrashRecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::mkdir(dest.c_str(), 0755), 0); }

  // Starts a save of 3 MiB in a fresh process and writes the first MiB.
  std::unique_ptr<SaveDriver> interrupted_writer() {
    auto driver = std::make_unique<SaveDriver>(home.path());
    Json begun = driver->begin("begin_original_save", "big.bin", data, dest + "/big.bin");
    EXPECT_TRUE(begun["ok"].is_string()) << begun;
    EXPECT_EQ(driver->write("write_original_save", begun["ok"], std::string_view(data).substr(0, 1048576))["ok"],
              nullptr);
    return driver;
  }

  static void kill_hard(SaveDriver& driver) {
    ASSERT_EQ(::kill(driver.process().pid(), SIGKILL), 0);
    // Reaped, so that the process id names nothing any more.
    driver.process().wait_exit();
  }

  // A new start, up to the point where its start-up notices were delivered.
  std::unique_ptr<SaveDriver> restart() {
    auto driver = std::make_unique<SaveDriver>(home.path());
    driver->started();
    return driver;
  }

  TempDir home;
  TempDir files;
  std::string dest = files / "dest";
  std::string data = testing::pattern_bytes(3 * 1048576);
};

TEST_F(CrashRecoveryTest, NextStartRemovesExactlyWhatTheDeadWriterLeft) {
  auto writer = interrupted_writer();
  auto staged = staging_files(dest);
  ASSERT_EQ(staged.size(), 1u);
  std::string journal = writer->journal("original");
  ASSERT_EQ(list_dir(journal).size(), 1u);
  // A look-alike the journal knows nothing about.
  std::string decoy = ".rilo-original-" + std::string(32, '0') + ".part";
  testing::write_file(dest + "/" + decoy, "not journalled");

  // While the writer lives, another start leaves its files alone.
  {
    auto other = restart();
    EXPECT_TRUE(other->recovery_events().empty());
    EXPECT_EQ(staging_files(dest).size(), 2u);
    EXPECT_EQ(list_dir(journal).size(), 1u);
  }

  kill_hard(*writer);
  struct stat st {};
  ASSERT_EQ(::stat((dest + "/" + staged[0]).c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 1048576);

  auto next = restart();
  EXPECT_TRUE(next->recovery_events().empty());
  EXPECT_EQ(list_dir(dest), std::vector<std::string>{decoy});
  EXPECT_TRUE(list_dir(journal).empty());
  // And saving works again.
  Json begun = next->begin("begin_original_save", "big.bin", data, dest + "/big.bin");
  EXPECT_TRUE(begun["ok"].is_string()) << begun;
}

TEST_F(CrashRecoveryTest, ReplacedStagingFileIsRetainedReportedAndBlocksThatRegistry) {
  auto writer = interrupted_writer();
  std::string journal = writer->journal("original");
  auto staged = staging_files(dest);
  ASSERT_EQ(staged.size(), 1u);
  kill_hard(*writer);
  testing::replace_file(dest + "/" + staged[0], "someone else's file");
  std::string record = journal + "/" + staged[0] + ".json";
  std::string retained = "Partial cleanup could not complete. Recovery record retained at " + record;

  auto next = restart();
  EXPECT_EQ(next->recovery_events(), std::vector<Json>{Json::array({retained})});
  EXPECT_EQ(testing::read_file(dest + "/" + staged[0]), "someone else's file");
  EXPECT_TRUE(path_exists(record));

  Json refused =
      next->call("begin_original_save", {{"name", "x"}, {"sha256", testing::sha_of("x")}, {"byteLength", 1}});
  EXPECT_EQ(refused["err"], retained);
  // The exports registry is not affected.
  Json exported = next->begin("begin_export_save", "e.json", "{}", nullptr);
  EXPECT_EQ(exported["ok"], nullptr);
}

}  // namespace
}  // namespace rilo
