#pragma once
// Releases of this build for the self-update tests: the per-user archive of
// a version as the packaging makes it, with a chosen program inside.

#include <filesystem>
#include <memory>
#include <string>

#include "e2e/support/desktop_process.hpp"
#include "updater/updater_support.hpp"

namespace rilo::e2e {

inline const std::string kIdentifier = "example.rilo.desktop";
inline const std::string kTarget(updater::current_target());

inline std::string archive_name(const std::string& version) {
  return "rilo-desktop-" + version + "-" + kTarget + ".tar.gz";
}

// The per-user archive of `version` as the packaging makes it (the install
// tree of this build and its install.sh), with `program` (stripped) as
// bin/rilo-desktop. Returns the archive's path; the unpacked tree stays in
// <dir>/<version>/rilo-desktop-<version>.
inline std::string pack_release(const testing::TempDir& dir, const std::string& version, const std::string& program) {
  const std::string parent = dir / version;
  const std::string tree = parent + "/rilo-desktop-" + version;
  for (const char* component : {"Runtime", "Archive"}) {
    EXPECT_TRUE(run_command(
        {RILO_CMAKE_COMMAND, "--install", RILO_BINARY_DIR, "--component", component, "--prefix", tree}, 60s))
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

// Version A (this build's version, with program_a) installed per user from
// its archive into a temporary home, and a release server on 127.0.0.1 whose
// manifest offers version B (program_b), signed for its version.
class UpdateScene {
 public:
  const std::string a = RILO_VERSION;
  const std::string b = RILO_NEXT_VERSION;

  UpdateScene(const std::string& program_a, const std::string& program_b) {
    const std::string archive_a = pack_release(dir_, a, program_a);
    std::filesystem::create_directories(dir_ / "unpacked");
    EXPECT_TRUE(run_command({"tar", "-C", dir_ / "unpacked", "-xzf", archive_a}));
    EXPECT_TRUE(run_command({"env", "HOME=" + dir_.path(), "XDG_DATA_HOME=" + data(), "sh",
                             dir_ / ("unpacked/rilo-desktop-" + a + "/install.sh")},
                            60s));
    const std::string archive_b = pack_release(dir_, b, program_b);
    ca_file_ = cert_.write_to(dir_.path()).first;
    server_ = std::make_unique<testing::ReleaseServer>(cert_);
    key_ = testing::MinisignKey::make(dir_.path(), "release");
    std::string minisig = key_.sign(archive_b, "version:" + b + " file:" + archive_name(b));
    server_->serve("/files/" + archive_name(b), testing::read_file(archive_b));
    server_->serve("/desktop/" + kTarget + "/" + a,
                   testing::manifest_json(b, server_->url("/files/" + archive_name(b)), minisig).dump(),
                   "application/json");
  }

  std::string data() const { return dir_ / "data"; }
  // The per-user install: versions/, current, previous.
  std::string root() const { return data() + "/" + kIdentifier; }

  // Runs the installed version A, its updater pointed at the server.
  AppOptions app_options() const {
    AppOptions options;
    options.program = root() + "/current/bin/rilo-desktop";
    options.env = {{"XDG_DATA_HOME", data()}};
    options.settings = {"UPDATER_ENDPOINT=" + server_->url("/desktop/{{target}}/{{current_version}}"),
                        "UPDATER_PUBKEY=" + key_.setting(), "EXTRA_CA_FILE=" + ca_file_};
    return options;
  }

 private:
  testing::TempDir dir_;
  testing::TestCertificate cert_ = testing::TestCertificate::make();
  std::string ca_file_;
  std::unique_ptr<testing::ReleaseServer> server_;
  testing::MinisignKey key_;
};

}  // namespace rilo::e2e
