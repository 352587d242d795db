// A signed self-update of the real desktop program, from end to end: the
// version of this build, packed as the per-user archive and installed with
// its install.sh into a temporary home, finds the next release in a manifest
// on 127.0.0.1, downloads and installs it, restarts, and the web client then
// talks to the new version.
#include <unistd.h>

#include <filesystem>

#include "e2e/support/desktop_process.hpp"
#include "updater/updater_support.hpp"

namespace rilo::e2e {
namespace {

const std::string kIdentifier = "example.rilo.desktop";
const std::string kTarget(updater::current_target());

std::string archive_name(const std::string& version) { return "rilo-desktop-" + version + "-" + kTarget + ".tar.gz"; }

// The per-user archive of `version` as the packaging makes it (the install
// tree of this build and its install.sh), with `program` (stripped) as
// bin/rilo-desktop. Returns the archive's path; the unpacked tree stays in
// <dir>/<version>/rilo-desktop-<version>.
std::string pack_release(const testing::TempDir& dir, const std::string& version, const std::string& program) {
  const std::string parent = dir / version;
  const std::string tree = parent + "/rilo-desktop-" + version;
  for (const char* component : {"Runtime", "Archive"}) {
    EXPECT_TRUE(run_command({RILO_CMAKE_COMMAND, "--install", RILO_BINARY_DIR, "--component", component, "--prefix", tree},
                            60s))
        << "cmake --install " << component;
  }
  EXPECT_TRUE(run_command({"strip", "-o", tree + "/bin/rilo-desktop", program}, 60s));
  // The installer names its own version.
  std::string installer = testing::read_file(tree + "/install.sh");
  const std::string built = "version='" RILO_VERSION "'";
  auto at = installer.find(built);
  EXPECT_NE(at, std::string::npos);
  if (at != std::string::npos) installer.replace(at, built.size(), "version='" + version + "'");
  testing::write_file(tree + "/install.sh", installer, 0755);
  const std::string archive = dir / archive_name(version);
  EXPECT_TRUE(run_command({"tar", "-C", parent, "-czf", archive, "rilo-desktop-" + version}, 60s));
  return archive;
}

TEST(SelfUpdate, AnInstalledVersionUpdatesItselfAndRestartsIntoTheNextOne) {
  const std::string a = RILO_VERSION;
  const std::string b = RILO_NEXT_VERSION;
  testing::TempDir dir;
  const std::string data = dir / "data";
  const std::string root = data + "/" + kIdentifier;

  // Version A, installed per user from its archive.
  const std::string archive_a = pack_release(dir, a, testing::binary_path("rilo-desktop-e2e"));
  std::filesystem::create_directories(dir / "unpacked");
  ASSERT_TRUE(run_command({"tar", "-C", dir / "unpacked", "-xzf", archive_a}));
  ASSERT_TRUE(run_command({"env", "HOME=" + dir.path(), "XDG_DATA_HOME=" + data, "sh",
                           dir / ("unpacked/rilo-desktop-" + a + "/install.sh")},
                          60s));
  ASSERT_EQ(std::filesystem::read_symlink(root + "/current"), "versions/" + a);

  // Version B, signed for its version and offered by the manifest A asks for.
  const std::string archive_b = pack_release(dir, b, testing::binary_path("rilo-desktop-e2e-next"));
  testing::TestCertificate cert = testing::TestCertificate::make();
  const std::string ca_file = cert.write_to(dir.path()).first;
  testing::ReleaseServer server(cert);
  testing::MinisignKey key = testing::MinisignKey::make(dir.path(), "release");
  std::string minisig = key.sign(archive_b, "version:" + b + " file:" + archive_name(b));
  server.serve("/files/" + archive_name(b), testing::read_file(archive_b));
  server.serve("/desktop/" + kTarget + "/" + a,
               testing::manifest_json(b, server.url("/files/" + archive_name(b)), minisig).dump(), "application/json");

  AppOptions options;
  options.program = root + "/current/bin/rilo-desktop";
  options.env = {{"XDG_DATA_HOME", data}};
  options.settings = {"UPDATER_ENDPOINT=" + server.url("/desktop/{{target}}/{{current_version}}"),
                      "UPDATER_PUBKEY=" + key.setting(), "EXTRA_CA_FILE=" + ca_file};
  DesktopApp app(options);
  app.wait_ready();
  EXPECT_EQ(app.call("app|version"), (Json{{"ok", a}}));

  Json update = app.call("updater|check");
  ASSERT_TRUE(update.contains("ok")) << update.dump();
  EXPECT_EQ(update["ok"]["version"], b);
  EXPECT_EQ(update["ok"]["currentVersion"], a);

  // The page hears the download's progress.
  app.eval("await window.__RILO__.listen('rilo:updater-progress', (e) => e2e.events.push(e)); return null;");
  EXPECT_EQ(app.call("updater|download_and_install"), (Json{{"ok", nullptr}}));
  Json progress = app.eval(
      "return e2e.events.filter((e) => e.event === 'rilo:updater-progress').map((e) => e.payload.event);");
  ASSERT_TRUE(progress.is_array() && progress.size() >= 2) << progress.dump();
  EXPECT_EQ(progress.front(), "Started");
  EXPECT_EQ(progress.back(), "Finished");
  EXPECT_EQ(std::filesystem::read_symlink(root + "/current"), "versions/" + b);

  // The restart starts the installed version in the same process.
  std::size_t before_restart = app.mark();
  // Sent without waiting for the control answer: the process may be replaced
  // before it is written.
  app.process().write_line(
      to_json_text(Json{{"id", "restart"}, {"eval", "e2e.call('process|restart'); return null;"}}));
  app.wait_for([](const Json& l) { return l.contains("exiting"); }, 30s, before_restart);
  app.wait_for([](const Json& l) { return l.contains("page_loaded") && l["page_loaded"] == "main"; }, 60s,
               before_restart);
  for (int i = 0; i < 200 && app.eval("return window.e2eReady === true;") != true; ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(app.call("app|version"), (Json{{"ok", b}}));
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(app.process().pid()) + "/exe"),
            std::filesystem::canonical(root + "/versions/" + b + "/bin/rilo-desktop"));
  // Version A stays for a roll-back.
  EXPECT_EQ(std::filesystem::read_symlink(root + "/previous"), "versions/" + a);
}

}  // namespace
}  // namespace rilo::e2e
