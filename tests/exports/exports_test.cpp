// Direct exports into "<Downloads>/Rilo exports": names, unique suffixes,
// limits, never overwriting, and no partial file left after a failed write.
#include "exports/exports.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <regex>

#include "common/base64.hpp"
#include "core/config.hpp"
#include "original_save/save_test_support.hpp"
#include "support/fake_app.hpp"
#include "support/testing.hpp"

namespace rilo {
namespace {

using namespace core;
using namespace exports;

using testing::list_dir;
using testing::TempDir;

TEST(ExportNames, Rule) {
  struct Case {
    std::string name;
    bool valid;
  };
  std::vector<Case> cases = {
      {"report.csv", true},
      {std::string(200, 'a'), true},
      {std::string(198, 'a') + "\xC3\xA9", true},  // 200 bytes
      {std::string(201, 'a'), false},
      {std::string(199, 'a') + "\xC3\xA9", false},  // 201 bytes
      {"", false},
      {".hidden", false},
      {"..", false},
      {"a/b", false},
      {"a\\b", false},
      {"a:b", false},
      {"a\tb", false},
      {"a\x7f", false},
      {"a\xC2\x9F", false},  // U+009F
      {"a\xC2\xA0", true},   // U+00A0
      {"a\xff", false},
      {"tail.", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_export_name(c.name), c.valid) << c.name;
}

TEST(ExportNames, SuffixGoesBeforeTheLastExtension) {
  EXPECT_EQ(suffixed_export_name("report.csv", "1"), "report-1.csv");
  EXPECT_EQ(suffixed_export_name("archive.tar.gz", "1"), "archive.tar-1.gz");
  EXPECT_EQ(suffixed_export_name("notes", "1"), "notes-1.");
  EXPECT_EQ(suffixed_export_name("tail.", "1"), "tail-1.");
}

class HeadlessExportTest : public ::testing::Test {
 protected:
  Json call(const std::string& cmd, Json args) {
    Json id = next_id_++;
    process.send(Json{{"id", id}, {"cmd", cmd}, {"args", std::move(args)}});
    return process.answer(id);
  }
  Json call_binary(const std::string& name, const std::string& bytes) {
    Json id = next_id_++;
    process.send(Json{{"id", id},
                      {"cmd", "export_binary"},
                      {"args", {{"name", name}}},
                      {"binary", {{"bytes", base64_encode(as_bytes(bytes))}}}});
    return process.answer(id);
  }

  TempDir home;
  testing::HeadlessProcess process{{"--home", home.path()}};
  std::string folder = home / "Downloads/Rilo exports";
  int next_id_ = 1;
};

TEST_F(HeadlessExportTest, TextExportsNeverOverwrite) {
  std::int64_t before =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  Json first = call("export_text", {{"name", "notes.txt"}, {"content", "one"}});
  EXPECT_EQ(first["ok"], folder + "/notes.txt");
  Json second = call("export_text", {{"name", "notes.txt"}, {"content", "two"}});
  std::string path = second["ok"];
  std::smatch m;
  ASSERT_TRUE(std::regex_match(path, m, std::regex(folder + "/notes-([0-9]+)\\.txt"))) << path;
  EXPECT_GE(std::stoll(m[1]), before - 60'000);  // the host's clock started before this test's
  EXPECT_EQ(testing::read_file(folder + "/notes.txt"), "one");
  EXPECT_EQ(testing::read_file(path), "two");

  Json bare1 = call("export_text", {{"name", "README"}, {"content", "x"}});
  Json bare2 = call("export_text", {{"name", "README"}, {"content", "y"}});
  EXPECT_EQ(bare1["ok"], folder + "/README");
  EXPECT_TRUE(std::regex_match(bare2["ok"].get<std::string>(), std::regex(folder + "/README-[0-9]+\\."))) << bare2;
}

TEST_F(HeadlessExportTest, BinaryExportsGetARandomSuffix) {
  EXPECT_EQ(call_binary("image.png", "\x89PNG")["ok"], folder + "/image.png");
  std::string second = call_binary("image.png", std::string("\0\1\2", 3))["ok"];
  EXPECT_TRUE(std::regex_match(second, std::regex(folder + "/image-[0-9a-f]{16}\\.png"))) << second;
  EXPECT_EQ(testing::read_file(second), std::string("\0\1\2", 3));
  EXPECT_EQ(testing::read_file(folder + "/image.png"), "\x89PNG");

  // An existing directory under the name counts as taken.
  ASSERT_EQ(::mkdir((folder + "/folder.bin").c_str(), 0755), 0);
  std::string beside = call_binary("folder.bin", "x")["ok"];
  EXPECT_TRUE(std::regex_match(beside, std::regex(folder + "/folder-[0-9a-f]{16}\\.bin"))) << beside;
  // JSON arrays of byte values are accepted too.
  EXPECT_EQ(call("export_binary", {{"name", "array.bin"}, {"bytes", Json::array({1, 2, 255})}})["ok"],
            folder + "/array.bin");
  EXPECT_EQ(testing::read_file(folder + "/array.bin"), "\x01\x02\xff");
}

TEST_F(HeadlessExportTest, RefusalsTouchNothing) {
  for (std::string name : std::vector<std::string>{"", ".env", "a/b", "a\\b", "a:b", std::string(201, 'n')}) {
    EXPECT_EQ(call("export_text", {{"name", name}, {"content", "x"}})["err"], "Invalid export filename.") << name;
    EXPECT_EQ(call_binary(name, "x")["err"], "Invalid export filename.") << name;
  }
  EXPECT_FALSE(testing::path_exists(folder));
}

TEST(ExportLimits, TwentyMebibytesAtMostCheckedBeforeTheName) {
  TempDir home;
  testing::FakeApp app(Config::from_build_settings(), home.path());
  std::string limit(kExportSizeLimit, 'z');
  std::string over = limit + "z";
  EXPECT_EQ(export_text(app, "/bad", over).error(), "Export exceeds the local sample limit.");
  EXPECT_EQ(export_binary(app, "/bad", as_bytes(over)).error(), "Original exceeds the local export limit.");
  EXPECT_FALSE(testing::path_exists(home / "Downloads/Rilo exports"));

  std::string folder = home / "Downloads/Rilo exports";
  EXPECT_EQ(MUST(export_text(app, "big.txt", limit)), folder + "/big.txt");
  EXPECT_EQ(MUST(export_binary(app, "big.bin", as_bytes(limit))), folder + "/big.bin");
  EXPECT_EQ(testing::read_file(folder + "/big.bin").size(), kExportSizeLimit);
}

// The answered path is text: a folder name that is not UTF-8 (a 4-byte form
// cut short) reads with one U+FFFD, as a browser would show it.
TEST(ExportPaths, BytesThatAreNotUtf8AreReplacedInTheAnswer) {
  TempDir tmp;
  std::string home = tmp / "caf\xF0\x9F\x98";
  ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
  testing::FakeApp app(Config::from_build_settings(), home);
  std::string shown = tmp.path() + "/caf\xEF\xBF\xBD/Downloads/Rilo exports";
  EXPECT_EQ(MUST(export_text(app, "a.txt", "x")), shown + "/a.txt");
  EXPECT_EQ(MUST(export_binary(app, "b.bin", as_bytes(std::string("y")))), shown + "/b.bin");
  EXPECT_EQ(testing::read_file(home + "/Downloads/Rilo exports/a.txt"), "x");
}

// A write that fails part-way (here: the file size limit of the process)
// leaves no partial file behind, for text and for bytes.
TEST(ExportFailure, PartialFileIsRemoved) {
  TempDir home;
  testing::FakeApp app(Config::from_build_settings(), home.path());
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto text = export_text(app, "t.txt", std::string(10000, 't'));
  std::string bytes(10000, 'b');
  auto binary = export_binary(app, "b.bin", as_bytes(bytes));
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error(), "File too large (os error 27)");
  ASSERT_FALSE(binary.has_value());
  EXPECT_EQ(binary.error(), "File too large (os error 27)");
  EXPECT_TRUE(list_dir(home / "Downloads/Rilo exports").empty());
}

TEST(ExportFailure, UnknownDownloadsFolderIsReportedAfterTheSizeCheck) {
  TempDir home;
  struct NoDownloads : testing::FakeApp {
    using FakeApp::FakeApp;
    Result<std::string> downloads_dir() const override { return fail("unknown path"); }
  } app(Config::from_build_settings(), home.path());
  EXPECT_EQ(export_text(app, "a.txt", "x").error(), "unknown path");
  EXPECT_EQ(export_binary(app, "/bad", as_bytes(std::string("x"))).error(), "unknown path");
  std::string big(kExportSizeLimit + 1, 'x');
  EXPECT_EQ(export_binary(app, "a.bin", as_bytes(big)).error(), "Original exceeds the local export limit.");
}

}  // namespace
}  // namespace rilo
