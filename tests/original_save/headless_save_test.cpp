// Save sessions end to end through rilo-headless: the scripted save panel,
// chunks as binary bodies, the main-window gate, idle expiry on the virtual
// clock, and quitting with sessions open.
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

// Each test starts its own SaveDriver on home and lets the scripted panel choose paths under dest.
// The journals are reached through the driver, so a test can compare the three places a save
// touches: the destination folder, the original journal and the export journal.
class HeadlessSaveTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::mkdir(dest.c_str(), 0755), 0); }

  // Only staging files and journal records count as debris, so this also holds after a successful
  // finish, when the finished file stays in dest. Tests that expect no file at all check
  // list_dir(dest) as well.
  void expect_no_debris(SaveDriver& driver) {
    EXPECT_TRUE(staging_files(dest).empty());
    EXPECT_TRUE(list_dir(driver.journal("original")).empty());
    EXPECT_TRUE(list_dir(driver.journal("export")).empty());
  }

  TempDir home;
  TempDir files;
  // Initialised from files, so it has to be declared after it: members are built in declaration
  // order.
  std::string dest = files / "dest";
};

TEST_F(HeadlessSaveTest, FullOriginalSave) {
  SaveDriver driver(home.path());
  // 2098386 bytes, which the loop below sends as two chunks of 1048576 and a last one of 1234.
  std::string data = testing::pattern_bytes(2 * 1048576 + 1234);
  std::string title;
  Json begun = driver.begin("begin_original_save", "doc.pdf", data, dest + "/doc.pdf", &title);
  ASSERT_TRUE(begun.contains("ok") && begun["ok"].is_string()) << begun;
  EXPECT_EQ(title, "Save original");
  std::string id = begun["ok"];
  // The staging file and its journal record both exist as soon as begin has answered, before the
  // first chunk is written.
  EXPECT_EQ(staging_files(dest).size(), 1u);
  EXPECT_EQ(list_dir(driver.journal("original")).size(), 1u);

  // substr cuts the last chunk to what is left. The fallback "missing" keeps an answer without
  // "ok" from passing for the null that a successful write gives.
  for (std::size_t at = 0; at < data.size(); at += 1048576)
    EXPECT_EQ(driver.write("write_original_save", id, std::string_view(data).substr(at, 1048576))
                  .value("ok", Json("missing")),
              nullptr);
  Json finished = driver.call("finish_original_save", {{"sessionId", id}});
  EXPECT_EQ(finished["ok"], dest + "/doc.pdf");
  EXPECT_EQ(testing::read_file(dest + "/doc.pdf"), data);
  expect_no_debris(driver);
}

TEST_F(HeadlessSaveTest, OneOriginalSessionAtATimeButExportsRunBeside) {
  SaveDriver driver(home.path());
  Json first = driver.begin("begin_original_save", "a.bin", "aaa", dest + "/a.bin");
  ASSERT_TRUE(first["ok"].is_string());

  // Sent with call and not begin, because no panel answer is needed: the refusal has to come
  // before the panel opens.
  Json second =
      driver.call("begin_original_save", {{"name", "b.bin"}, {"sha256", testing::sha_of("b")}, {"byteLength", 1}});
  EXPECT_EQ(second["err"], "Finish or cancel the current original download first.");
  // No panel was shown for the refused call.
  for (const auto& line : driver.process().seen()) EXPECT_NE(line.value("name", ""), "b.bin");

  std::string title;
  // The original session is still open here, so success shows that exports hold their one place
  // separately from originals.
  Json exported = driver.begin("begin_export_save", "workspace.json", "{}", dest + "/workspace.json", &title);
  ASSERT_TRUE(exported["ok"].is_string()) << exported;
  EXPECT_EQ(title, "Save workspace export");

  EXPECT_EQ(driver.call("abort_original_save", {{"sessionId", first["ok"]}})["ok"], nullptr);
  EXPECT_EQ(driver.call("abandon_export_save", {{"sessionId", exported["ok"]}})["ok"], nullptr);
  expect_no_debris(driver);
  EXPECT_TRUE(list_dir(dest).empty());
}

TEST_F(HeadlessSaveTest, CancelledPanelAnswersNullAndLeavesNoSession) {
  SaveDriver driver(home.path());
  // A null path scripts the user cancelling the panel. That is an "ok" answer holding null, not an
  // error.
  EXPECT_EQ(driver.begin("begin_original_save", "a.bin", "aaa", nullptr)["ok"], nullptr);
  // Were the reservation still there, this would be refused.
  Json again = driver.begin("begin_original_save", "a.bin", "aaa", dest + "/a.bin");
  EXPECT_TRUE(again["ok"].is_string()) << again;
}

TEST_F(HeadlessSaveTest, WindowsOtherThanMainAreRefused) {
  SaveDriver driver(home.path());
  Json declare = {{"name", "a.bin"}, {"sha256", testing::sha_of("a")}, {"byteLength", 1}};
  // No session has this id. Getting the window message instead of an unknown-session message shows
  // that the label is checked before the session is looked up.
  Json session = {{"sessionId", "00000000000000000000000000000000"}};
  for (const char* cmd : {"begin_original_save", "begin_import_original_save", "begin_export_save"})
    EXPECT_EQ(driver.call(cmd, declare, "provider-consent-0")["err"],
              "Original saving requires the main desktop window.");
  for (const char* cmd : {"finish_original_save", "finish_export_save", "abort_original_save", "abandon_export_save"})
    EXPECT_EQ(driver.call(cmd, session, "provider-consent-0")["err"],
              "Original saving requires the main desktop window.");
  Json write = session;
  write["bytes"] = Json::array({1});
  for (const char* cmd : {"write_original_save", "write_export_save"})
    EXPECT_EQ(driver.call(cmd, write, "provider-consent-0")["err"],
              "Original saving requires the main desktop window.");
  // Nothing was reserved on the popup's behalf.
  Json begun = driver.begin("begin_original_save", "a.bin", "a", dest + "/a.bin");
  EXPECT_TRUE(begun["ok"].is_string()) << begun;
}

TEST_F(HeadlessSaveTest, IdleSessionExpiresAfter120VirtualSeconds) {
  SaveDriver driver(home.path());
  // Six bytes are declared and three written, so the session stays open and incomplete while the
  // clock moves.
  Json begun = driver.begin("begin_original_save", "slow.bin", "abcdef", dest + "/slow.bin");
  std::string id = begun["ok"];
  EXPECT_EQ(driver.write("write_original_save", id, "abc")["ok"], nullptr);

  // One millisecond short of the limit, a tick must leave the session alone. The next step brings
  // the total to 120000 ms, and there the tick drops it: the limit itself already counts as idle
  // too long.
  driver.process().send(Json{{"advance_ms", 119999}});
  driver.process().send(Json{{"expiry_tick", true}});
  driver.settle();
  EXPECT_EQ(staging_files(dest).size(), 1u);

  driver.process().send(Json{{"advance_ms", 1}});
  driver.process().send(Json{{"expiry_tick", true}});
  driver.settle();
  expect_no_debris(driver);
  EXPECT_EQ(driver.call("finish_original_save", {{"sessionId", id}})["err"],
            "Original save session is no longer available.");
}

TEST_F(HeadlessSaveTest, FinishQuitAbortsTheSessionsOfBothRegistries) {
  SaveDriver driver(home.path());
  std::string original = driver.begin("begin_original_save", "a.bin", "abcdef", dest + "/a.bin")["ok"];
  EXPECT_EQ(driver.write("write_original_save", original, "abc")["ok"], nullptr);
  std::string exported = driver.begin("begin_export_save", "b.json", "{}", dest + "/b.json")["ok"];
  // One staging file from each registry, both in the same folder. The original is half written and
  // the export has no bytes yet.
  EXPECT_EQ(staging_files(dest).size(), 2u);

  EXPECT_EQ(driver.call("finish_quit", Json::object())["ok"], nullptr);
  // The exit message and then the end of the process are awaited before the folders are examined,
  // so the checks see what quitting left behind.
  driver.process().next_matching([](const Json& j) { return j.contains("exit"); });
  EXPECT_EQ(driver.process().wait_exit(), 0);
  expect_no_debris(driver);
  EXPECT_TRUE(list_dir(dest).empty());
}

TEST_F(HeadlessSaveTest, PageLoadAbortsOnlyThatWindowsSessions) {
  SaveDriver driver(home.path());
  driver.begin("begin_original_save", "a.bin", "abc", dest + "/a.bin");
  // Neither closing nor loading a popup may touch the session that main opened, so its staging
  // file must still be there.
  driver.process().send(Json{{"window_event", "destroyed"}, {"label", "provider-consent-3"}});
  driver.process().send(Json{{"page_load", "started"}, {"label", "provider-consent-3"}});
  driver.settle();
  EXPECT_EQ(staging_files(dest).size(), 1u);
  driver.process().send(Json{{"page_load", "started"}, {"label", "main"}});
  driver.settle();
  expect_no_debris(driver);
}

}  // namespace
}  // namespace rilo
