// Installing update archives into a per-user install tree: hostile archives,
// the links, roll-back and pruning, and telling a per-user install apart.
#include "updater/install.hpp"

#include <unistd.h>

#include "common/sys.hpp"
#include "common/sys_links.hpp"
#include "updater_support.hpp"

namespace rilo {
namespace {

using testing::ArchiveEntry;
using testing::dir_names;
using testing::TempDir;

// Every install in a test goes into the same root_, so a test builds up a history of versions and
// then looks at the links and folders it left. The archives are real files, written by the test
// and handed to the installer as open descriptors.
class InstallTest : public ::testing::Test {
 protected:
  // The result is returned unopened so that tests can check refusals too; only a failure to open
  // the test's own archive ends the test here. The running version is one that pruning must spare,
  // and nullopt means that none is running.
  Result<std::string> install(const std::vector<ArchiveEntry>& entries, const std::string& version,
                              std::optional<std::string> running = std::nullopt) {
    // The counter gives each archive its own name, so installing the same version twice does not
    // overwrite an earlier file.
    std::string archive = dir_ / ("update-" + std::to_string(++archives_) + ".tar.gz");
    testing::write_archive(archive, entries);
    auto fd = MUST(sys::open(archive, O_RDONLY));
    return updater::install_archive(fd.get(), {root_, version, std::move(running), nullptr});
  }
  Result<std::string> install(const std::string& version, std::optional<std::string> running = std::nullopt) {
    return install(testing::release_entries(version), version, std::move(running));
  }
  // Returns the link's text as stored, without following it, so tests can see that it is relative.
  // A link that cannot be read gives an empty string, which the tests use for "there is no such
  // link".
  std::string link(const std::string& name) {
    auto root = MUST(sys::open_directory(root_));
    auto text = sys::read_link_at(root.get(), name);
    return text ? *text : "";
  }

  TempDir dir_;
  // Neither data nor the folder below it exists at the start, so the first install of each test
  // must create them.
  std::string root_ = dir_ / "data/example.rilo.desktop";
  int archives_ = 0;
};

TEST_F(InstallTest, HostileArchivesAreRefusedAndLeaveNothingBehind) {
  // A working install comes first, so that the comparison with before also shows that a refusal
  // leaves the current version alone.
  ASSERT_TRUE(install("0.2.79").has_value());
  const auto before = testing::tree_listing(root_);
  const std::string outside = dir_ / "outside";
  const std::string top = "rilo-desktop-0.2.80/";
  const std::string refused = "The update archive was refused: ";
  // Link targets are judged from the folder that holds the link. From share/, "../../outside"
  // passes the top folder at its second "..", and "doc/../../.." goes down to share/doc, back to
  // share, to the top folder and then above it. The well-formed entries hold a link with three
  // ".." too, but it starts three folders deep and so ends in the top folder, which is allowed.
  // The lib link to bin is also fine by itself; writing lib/evil through it is what gets refused.
  struct Case {
    std::string name;
    std::vector<ArchiveEntry> entries;  // after the well-formed ones
    std::string error;
    bool without_program = false;
  } cases[] = {
      {"absolute path",
       {{outside + "/evil", AE_IFREG, "x"}},
       refused + "it holds an absolute path (" + outside + "/evil)."},
      {"dot-dot",
       {{top + "../outside/evil", AE_IFREG, "x"}},
       refused + "it holds a path with \"..\" (" + top + "../outside/evil)."},
      {"dot-dot inside",
       {{top + "bin/../../evil", AE_IFREG, "x"}},
       refused + "it holds a path with \"..\" (" + top + "bin/../../evil)."},
      {"link to an absolute path",
       {{top + "share/passwd", AE_IFLNK, "", "/etc/passwd"}},
       refused + "it holds a link that points outside its folder (" + top + "share/passwd)."},
      {"link climbing out",
       {{top + "share/up", AE_IFLNK, "", "../../outside"}},
       refused + "it holds a link that points outside its folder (" + top + "share/up)."},
      {"link climbing after a name",
       {{top + "share/up", AE_IFLNK, "", "doc/../../.."}},
       refused + "it holds a link that points outside its folder (" + top + "share/up)."},
      {"writing through a link",
       {{top + "lib", AE_IFLNK, "", "bin"}, {top + "lib/evil", AE_IFREG, "x"}},
       refused + "it writes " + top + "lib/evil through a link or a file."},
      {"device node",
       {{top + "share/null", AE_IFCHR, "", "", 0666}},
       refused + "it holds a device node (" + top + "share/null)."},
      {"FIFO", {{top + "share/pipe", AE_IFIFO}}, refused + "it holds a FIFO (" + top + "share/pipe)."},
      {"hard link",
       {{top + "share/hard", AE_IFREG, "", top + "install.sh", 0644, true}},
       refused + "it holds a hard link (" + top + "share/hard)."},
      {"outside the top folder",
       {{"rilo-desktop-0.2.81/bin/rilo-desktop", AE_IFREG, "x", "", 0755}},
       refused + "it holds rilo-desktop-0.2.81/bin/rilo-desktop outside its top folder " + top + "."},
      {"a name twice", {{top + "install.sh", AE_IFREG, "again"}}, refused + "it holds " + top + "install.sh twice."},
      {"no program", {}, refused + "it holds no " + top + "bin/rilo-desktop program.", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto entries = testing::release_entries("0.2.80");
    // Only the program is taken out, so the missing program is the one thing wrong with this
    // archive.
    if (c.without_program)
      std::erase_if(entries, [](const ArchiveEntry& e) { return e.path.ends_with("bin/rilo-desktop"); });
    // The bad entries come last, so anything unpacked before them has to be removed again for the
    // tree to match.
    entries.insert(entries.end(), c.entries.begin(), c.entries.end());
    auto installed = install(entries, "0.2.80");
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error(), c.error);
    EXPECT_EQ(testing::tree_listing(root_), before);
    // The listing above covers only root_, so paths beyond it need checks of their own.
    EXPECT_FALSE(testing::path_exists(outside));
    EXPECT_FALSE(testing::path_exists(dir_ / "evil"));
  }

  // This skips install(), which would pack its input into a well-formed archive. Only the start of
  // the message is compared, as more text may follow it.
  std::string garbage = dir_ / "garbage.tar.gz";
  testing::write_file(garbage, "not an archive at all");
  auto fd = MUST(sys::open(garbage, O_RDONLY));
  auto installed = updater::install_archive(fd.get(), {root_, "0.2.80", std::nullopt, nullptr});
  ASSERT_FALSE(installed.has_value());
  EXPECT_TRUE(installed.error().starts_with(refused + "it is not a .tar.gz archive")) << installed.error();
  EXPECT_EQ(testing::tree_listing(root_), before);
}

TEST_F(InstallTest, CurrentMovesPreviousIsKeptOlderVersionsGo) {
  const std::string program = root_ + "/current/bin/rilo-desktop";
  // The returned path leads through current and not into the version's folder, so it stays valid
  // for later versions. That is why each install below returns the same path.
  EXPECT_EQ(install("0.2.78"), program);
  EXPECT_EQ(link("current"), "versions/0.2.78");
  EXPECT_EQ(link("previous"), "");
  EXPECT_EQ(testing::run_program(program), "0.2.78");
  // The tree is the archive's top folder, with modes and the inner link.
  EXPECT_EQ(testing::tree_listing(root_ + "/versions/0.2.78"),
            (std::vector<std::string>{
                "bin/", "bin/rilo-desktop=#!/bin/sh\necho 0.2.78\n", "install.sh=#!/bin/sh\nexit 0\n", "share/",
                "share/applications/",
                "share/applications/example.rilo.desktop.desktop=[Desktop Entry]\nName=Rilo\nExec=rilo-desktop\n",
                "share/doc/", "share/doc/rilo-desktop/", "share/doc/rilo-desktop/LICENSE=licence of 0.2.78\n",
                "share/doc/rilo-desktop/program->../../../bin/rilo-desktop"}));
  // The inner link climbs from share/doc/rilo-desktop to the version's folder and down to bin, so
  // it also works when reached through current.
  EXPECT_EQ(testing::run_program(root_ + "/current/share/doc/rilo-desktop/program"), "0.2.78");
  struct stat st {};
  ASSERT_EQ(::stat((root_ + "/versions/0.2.78/share/doc/rilo-desktop/LICENSE").c_str(), &st), 0);
  // The mask drops the file type but keeps the set-id and sticky bits, so the check also fails if
  // one of those is set.
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // Running 0.2.78: it stays while 0.2.79 and 0.2.80 come in.
  EXPECT_EQ(install("0.2.79", "0.2.78"), program);
  EXPECT_EQ(install("0.2.80", "0.2.78"), program);
  EXPECT_EQ(link("current"), "versions/0.2.80");
  // Previous names what current named before the last install, not the running version. The three
  // folders below are thus kept for three reasons: 0.2.80 is current, 0.2.79 is previous and
  // 0.2.78 is running.
  EXPECT_EQ(link("previous"), "versions/0.2.79");
  EXPECT_EQ(dir_names(root_ + "/versions"), (std::vector<std::string>{"0.2.78", "0.2.79", "0.2.80"}));
  // Running 0.2.80: only the one before it stays for roll-back.
  EXPECT_EQ(install("0.2.81", "0.2.80"), program);
  // Here 0.2.80 is both running and previous, so two folders are enough, and 0.2.78 and 0.2.79 go.
  EXPECT_EQ(dir_names(root_ + "/versions"), (std::vector<std::string>{"0.2.80", "0.2.81"}));
  EXPECT_EQ(testing::run_program(program), "0.2.81");
  EXPECT_EQ(testing::run_program(root_ + "/previous/bin/rilo-desktop"), "0.2.80");
  EXPECT_EQ(dir_names(root_), (std::vector<std::string>{"current", "previous", "versions"}));
}

TEST_F(InstallTest, TheNextInstallRemovesLeftoversAndForeignFilesStay) {
  ASSERT_TRUE(install("0.2.79").has_value());
  // These are the traces of a dead install: a folder being filled, a folder being removed and a
  // link not yet moved into place. The first holds a file, so removing it must work on folders
  // that are not empty. The link points to a version that does not exist, so it has to be removed
  // as a link, without following it.
  ASSERT_EQ(::mkdir((root_ + "/versions/.incoming-dead").c_str(), 0755), 0);
  testing::write_file(root_ + "/versions/.incoming-dead/half", "half");
  ASSERT_EQ(::mkdir((root_ + "/versions/.removing-dead").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("versions/0.2.80", (root_ + "/.rilo-update-dead").c_str()), 0);
  // The data folder's own files are not the installer's to remove.
  testing::write_file(root_ + "/oidc-session.lock", "");

  // Installing the version current names only tidies up.
  EXPECT_TRUE(install("0.2.79").has_value());
  EXPECT_EQ(dir_names(root_ + "/versions"), std::vector<std::string>{"0.2.79"});
  // There is no previous here: installing the current version again must not make previous name
  // that same version.
  EXPECT_EQ(dir_names(root_), (std::vector<std::string>{"current", "oidc-session.lock", "versions"}));
}

TEST_F(InstallTest, AFolderForTheVersionThatCurrentDoesNotNameIsReplaced) {
  ASSERT_TRUE(install("0.2.79").has_value());
  ASSERT_EQ(::mkdir((root_ + "/versions/0.2.80").c_str(), 0755), 0);
  // The stale file would survive if the new release were unpacked over the old folder, so its
  // absence shows that the folder was replaced as a whole.
  testing::write_file(root_ + "/versions/0.2.80/stale", "from an install that died before its swap");
  ASSERT_TRUE(install("0.2.80").has_value());
  EXPECT_FALSE(testing::path_exists(root_ + "/versions/0.2.80/stale"));
  EXPECT_EQ(testing::run_program(root_ + "/current/bin/rilo-desktop"), "0.2.80");
}

TEST_F(InstallTest, APerUserInstallIsTheProgramUnderVersions) {
  ASSERT_TRUE(install("1.0.0").has_value());
  // Reaching the root through a link must give the same answer as the direct path, so the
  // comparison cannot rest on the text of the paths.
  ASSERT_EQ(::symlink(root_.c_str(), (dir_ / "root-link").c_str()), 0);
  testing::write_file(dir_ / "rilo-desktop", "", 0755);
  testing::write_file(root_ + "/versions/1.0.0/bin/other", "", 0755);
  // The version comes from the folder name below versions, and only for the program
  // bin/rilo-desktop. Another file in the same bin folder, a rilo-desktop outside the root and a
  // root that does not exist all give nullopt.
  struct Case {
    std::string root;
    std::string executable;
    std::optional<std::string> version;
  } cases[] = {
      {root_, root_ + "/versions/1.0.0/bin/rilo-desktop", "1.0.0"},
      // The launcher starts current/bin/rilo-desktop; the running program's
      // real path is the version's.
      {root_, root_ + "/current/bin/rilo-desktop", "1.0.0"},
      {dir_ / "root-link", root_ + "/versions/1.0.0/bin/rilo-desktop", "1.0.0"},
      {root_, root_ + "/versions/1.0.0/bin/other", std::nullopt},
      {root_, dir_ / "rilo-desktop", std::nullopt},
      {root_, testing::binary_path("rilo-headless"), std::nullopt},
      {dir_ / "missing", root_ + "/versions/1.0.0/bin/rilo-desktop", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(updater::per_user_version(c.root, c.executable), c.version) << c.root << " " << c.executable;
}

}  // namespace
}  // namespace rilo
