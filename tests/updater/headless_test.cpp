// The updater through the host, driven over rilo-headless: the web client's
// "updater|..." commands, "app|version" and "process|restart", against a
// release server on 127.0.0.1 that the build settings point at, with
// rilo-headless both as the build left it (not installed per user) and as a
// copy installed per user in a temporary XDG_DATA_HOME.
#include <filesystem>

#include "common/sys.hpp"
#include "common/sys_links.hpp"
#include "updater_support.hpp"

namespace rilo {
namespace {

using testing::HeadlessProcess;
using testing::MinisignKey;
using testing::ReleaseServer;
using testing::TempDir;
using testing::TestCertificate;

// The manifest is served only at a path that holds this target, and the process under test fills
// {{target}} in its endpoint itself, so a test passes only when both come to the same value.
const std::string kTarget(updater::current_target());
const std::string kIdentifier = "example.rilo.desktop";

std::string archive_name(const std::string& version) { return "rilo-desktop-" + version + "-" + kTarget + ".tar.gz"; }

// Each test gets its own folder, certificate, release server and signing key. A test first
// publishes a release or sets a route, then start() runs a process whose settings point at that
// server and key, and call() sends it commands one at a time. The release on offer can change
// between checks, because the server and not the process holds it.
class UpdaterHeadless : public ::testing::Test {
 protected:
  // Writes, signs with the trusted comment and serves release `version`.
  void publish(const std::string& version, const std::string& comment) {
    // The signature is made over the file on disk and the same file is then read back and served,
    // so the signature and the download agree unless a test replaces the served bytes afterwards.
    std::string file = dir_ / archive_name(version);
    testing::write_archive(file, testing::release_entries(version));
    std::string minisig = key_.sign(file, comment);
    server_.serve("/files/" + archive_name(version), testing::read_file(file));
    // The manifest path holds the installed version, not the offered one. Publishing 0.2.80 still
    // serves /desktop/<target>/0.2.79, which is what a 0.2.79 program asks for, and a later
    // publish takes the place of an earlier one.
    server_.serve(kManifestPath,
                  testing::manifest_json(version, server_.url("/files/" + archive_name(version)), minisig).dump(),
                  "application/json");
  }

  // rilo-headless with the updater pointed at the server; `program` is a
  // copy of it to run instead.
  std::unique_ptr<HeadlessProcess> start(const std::string& program = {}, std::vector<std::string> extra_args = {}) {
    // The placeholders are passed on unfilled. Once the process has put in its target and 0.2.79,
    // the request must land on kManifestPath.
    std::vector<std::string> args = {
        "--setting", "UPDATER_ENDPOINT=" + server_.url("/desktop/{{target}}/{{current_version}}"),
        "--setting", "UPDATER_PUBKEY=" + key_.setting(),
        "--ca-file", ca_file_};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    // The / operator binds tighter than +, so dir_ / "data" is joined first and the variable name
    // is put before the finished path. XDG_DATA_HOME must stay the parent of root_, or the process
    // would look for its per-user install elsewhere.
    return std::make_unique<HeadlessProcess>(
        args,
        std::vector<std::string>{"HOME=" + dir_.path(), "XDG_DATA_HOME=" + dir_ / "data",
                                 "XDG_CACHE_HOME=" + dir_ / "cache"},
        program);
  }

  // Installs rilo-headless per user as version 0.2.79's bin/rilo-desktop;
  // returns the program to start (through `current`).
  std::string install_running_copy() {
    // The link text is relative to root_, the folder that holds the link, so current leads to
    // root_/versions/0.2.79 whatever the working directory is. The copied file keeps its
    // permissions and can be run.
    std::string version_dir = root_ + "/versions/0.2.79";
    std::filesystem::create_directories(version_dir + "/bin");
    std::filesystem::copy_file(testing::binary_path("rilo-headless"), version_dir + "/bin/rilo-desktop");
    std::filesystem::create_directory_symlink("versions/0.2.79", root_ + "/current");
    return root_ + "/current/bin/rilo-desktop";
  }

  // Waits up to 60 seconds instead of the default 20, as whole downloads and installs also go
  // through here. Lines that arrive before the answer can be read from seen() afterwards.
  static Json call(HeadlessProcess& p, int id, const std::string& command, const std::string& window = "main") {
    p.send({{"id", id}, {"cmd", command}, {"window", window}});
    return p.answer(id, std::chrono::seconds(60));
  }

  const std::string kManifestPath = "/desktop/" + kTarget + "/0.2.79";
  // The order of these members matters, since they are initialised from top to bottom: ca_file_
  // needs dir_ and cert_, server_ needs cert_, and key_ and root_ need dir_.
  TempDir dir_;
  TestCertificate cert_ = TestCertificate::make();
  std::string ca_file_ = cert_.write_to(dir_.path()).first;
  ReleaseServer server_{cert_};
  MinisignKey key_ = MinisignKey::make(dir_.path(), "release");
  std::string root_ = dir_ / ("data/" + kIdentifier);
};

TEST_F(UpdaterHeadless, CheckAnswersTheWebClient) {
  const std::string signed_for_version = "version:0.2.80 file:" + archive_name("0.2.80");
  // The serve functions run in the loop and not while the table is built. All of them set the same
  // manifest path, so running them early would leave only the last one in force.
  struct Case {
    std::string name;
    std::function<void()> serve;
    Json answer;  // {"ok": ...} or {"err": ...}
  } cases[] = {
      {"no update (204)",
       [&] { server_.route(kManifestPath, [](const auto&, auto& c) { c.respond(204, "", "text/plain"); }); },
       {{"ok", nullptr}}},
      {"a newer release",
       [&] { publish("0.2.80", signed_for_version); },
       {{"ok",
         {{"version", "0.2.80"},
          {"currentVersion", "0.2.79"},
          {"date", "2026-03-01T12:00:00Z"},
          {"body", "Release 0.2.80"}}}}},
      {"the same version", [&] { publish("0.2.79", "version:0.2.79"); }, {{"ok", nullptr}}},
      {"server failure",
       [&] { server_.route(kManifestPath, [](const auto&, auto& c) { c.respond(500, "down", "text/plain"); }); },
       {{"err", "The update server answered the update check with status 500."}}},
      {"signed without its version",
       [&] { publish("0.2.80", "file:" + archive_name("0.2.80")); },
       {{"err",
         "The update 0.2.80 is not signed for its version: the trusted comment of its signature does not hold "
         "version:0.2.80. The publisher must re-sign the release with its version in the trusted comment (minisign "
         "-S -t \"version:0.2.80 ...\"), or turn off requireSignedVersion in the updater settings."}}},
  };
  for (const auto& c : cases) {
    c.serve();
    // A new process for each case keeps the result of one check from reaching the next.
    auto p = start();
    Json answer = call(*p, 1, "updater|check");
    // With the id gone the whole object is compared, so an extra or missing field in the answer
    // fails the case too.
    answer.erase("id");
    EXPECT_EQ(answer, c.answer) << c.name;
  }
}

TEST_F(UpdaterHeadless, HostCommandsFollowTheCallPolicyAndTheBuild) {
  publish("0.2.80", "version:0.2.80");
  auto p = start();
  EXPECT_EQ(call(*p, 1, "app|version")["ok"], RILO_VERSION);
  EXPECT_EQ(call(*p, 2, "updater|check", "provider-consent-0")["err"],
            "Command `updater|check` was refused: only the main window may call commands.");
  EXPECT_EQ(call(*p, 3, "updater|rollback")["err"], "Command `updater|rollback` is not known.");
  // Not installed per user: the update downloads but does not install.
  EXPECT_EQ(call(*p, 4, "updater|download")["ok"], Json(nullptr));
  EXPECT_EQ(call(*p, 5, "updater|install")["err"],
            "Rilo cannot install updates into this copy: it was not installed per user. The package manager that "
            "installed it also updates it.");
  // A restart starts the running program again.
  p->send({{"id", 6}, {"cmd", "process|restart"}});
  // The order is fixed: the answer to the call, then a line naming the program to restart, then
  // exit status 0.
  EXPECT_EQ(p->answer(6)["ok"], Json(nullptr));
  // The reported path has its links resolved, so the expected one must be resolved as well.
  EXPECT_EQ(p->next_matching([](const Json& l) { return l.contains("restart"); })["restart"],
            MUST(sys::real_path(testing::binary_path("rilo-headless"))));
  EXPECT_EQ(p->wait_exit(), 0);

  // Builds without the updater answer that there is none.
  auto qualification = start({}, {"--identifier", kIdentifier + ".qualification"});
  EXPECT_EQ(call(*qualification, 1, "updater|check")["err"], "No update service is configured.");
}

TEST_F(UpdaterHeadless, APerUserInstallUpdatesItselfAndRestartsIntoTheNewVersion) {
  std::string program = install_running_copy();
  publish("0.2.80", "version:0.2.80 file:" + archive_name("0.2.80"));
  auto p = start(program);
  EXPECT_EQ(call(*p, 1, "updater|download_and_install")["ok"], Json(nullptr));
  std::vector<Json> progress;
  // Progress events come before the command's answer, so call() has already read them by now.
  for (const auto& line : p->seen())
    if (line.value("event", "") == "rilo:updater-progress") progress.push_back(line["payload"]);
  // This must end the test on failure, because front() and back() on an empty list are undefined.
  // Two is the least possible: one Started and one Finished.
  ASSERT_GE(progress.size(), 2u);
  EXPECT_EQ(progress.front()["event"], "Started");
  EXPECT_EQ(progress.back(), (Json{{"event", "Finished"}}));

  p->send({{"id", 2}, {"cmd", "process|restart"}});
  EXPECT_EQ(p->answer(2)["ok"], Json(nullptr));
  std::string restart = p->next_matching([](const Json& l) { return l.contains("restart"); })["restart"];
  // The path goes through current, which now names 0.2.80. The resolved path of the running
  // program would start 0.2.79 again.
  EXPECT_EQ(restart, root_ + "/current/bin/rilo-desktop");
  EXPECT_EQ(p->wait_exit(), 0);
  EXPECT_EQ(testing::run_program(restart), "0.2.80");
  EXPECT_EQ(MUST(sys::read_link_at(MUST(sys::open_directory(root_)).get(), "previous")), "versions/0.2.79");
  // The replaced version must still start through previous, or there would be nothing to roll back
  // to.
  EXPECT_EQ(call(*start(root_ + "/previous/bin/rilo-desktop"), 1, "app|version")["ok"], RILO_VERSION);
}

TEST_F(UpdaterHeadless, AFailedDownloadIsTheCommandsErrorAndInstallsNothing) {
  std::string program = install_running_copy();
  publish("0.2.80", "version:0.2.80");
  // The archive the server hands out is not the one that was signed.
  std::string other = dir_ / "other.tar.gz";
  // The manifest keeps the signature of the published archive; only the bytes behind its URL
  // change.
  testing::write_archive(other, testing::release_entries("0.2.81"));
  server_.serve("/files/" + archive_name("0.2.80"), testing::read_file(other));
  auto p = start(program);
  std::string error = call(*p, 1, "updater|download_and_install")["err"];
  EXPECT_TRUE(error.starts_with("The update's signature does not match")) << error;
  // The listing shows that neither a 0.2.80 folder nor a half-unpacked one stays behind.
  EXPECT_EQ(testing::dir_names(root_ + "/versions"), std::vector<std::string>{"0.2.79"});
}

}  // namespace
}  // namespace rilo
