// The updater service against a real HTTPS release server on 127.0.0.1, with
// releases signed by the minisign tool: signatures, manifest faults,
// downloads and a whole update into a per-user install tree.
#include "updater/service.hpp"

#include <thread>

#include "common/random.hpp"
#include "common/sys.hpp"
#include "common/sys_links.hpp"
#include "updater/install.hpp"
#include "updater_support.hpp"

namespace rilo {
namespace {

using namespace std::chrono_literals;
using testing::ArchiveEntry;
using testing::manifest_json;
using testing::MinisignKey;
using testing::ReleaseServer;
using testing::ServerConnection;
using testing::ServerRequest;
using testing::TempDir;
using testing::TestCertificate;
using updater::DownloadEvent;

// The platform comes from the updater itself, so archive names, manifest keys and request paths
// agree on whatever machine runs the tests.
const std::string kTarget(updater::current_target());
// This is what the endpoint template in settings() expands to, with 0.2.79 taken from
// environment(). If either changes without this constant, the manifest is served at a path that is
// not requested and checks get a 404.
const std::string kManifestPath = "/desktop/" + kTarget + "/0.2.79";
// Compared as a whole, so a change to the updater's wording has to be repeated here. It names
// 0.2.80 and therefore fits only releases published under that version.
const std::string kResignMessage =
    "The update 0.2.80 is not signed for its version: the trusted comment of its signature does not hold "
    "version:0.2.80. The publisher must re-sign the release with its version in the trusted comment (minisign -S "
    "-t \"version:0.2.80 ...\"), or turn off requireSignedVersion in the updater settings.";

std::string archive_name(const std::string& version) { return "rilo-desktop-" + version + "-" + kTarget + ".tar.gz"; }

// gtest builds a new fixture for each test, so the folder, key, server and recorded events are not
// shared between tests. Within one test the server keeps its routes until they are replaced.
class UpdaterServiceTest : public ::testing::Test {
 protected:
  // An empty initializer means an ordinary 0.2.80 release signed with key_, so a test names only
  // what differs. The signer is borrowed: null selects key_, and any other key must live until
  // publish() returns.
  struct Release {
    std::string version = "0.2.80";
    std::optional<std::string> comment;  // default: version and file name
    bool legacy = false;
    const MinisignKey* signer = nullptr;
    std::vector<ArchiveEntry> extra_entries;
  };

  // Writes, signs and serves an archive and its manifest; returns the
  // archive's path and its .minisig text.
  std::pair<std::string, std::string> publish(const Release& r) {
    // The order matters: the archive must exist before minisign can sign it, and the manifest
    // comes last because it embeds both the download URL and the signature. Publishing the same
    // version again replaces the file and its routes.
    std::string file = dir_ / archive_name(r.version);
    auto entries = testing::release_entries(r.version);
    entries.insert(entries.end(), r.extra_entries.begin(), r.extra_entries.end());
    testing::write_archive(file, entries);
    // The default holds a version: token, which the updater looks for when signed versions are
    // required. A comment given by the test replaces the whole text, token included.
    std::string comment = r.comment.value_or("version:" + r.version + " file:" + archive_name(r.version));
    std::string minisig = (r.signer ? *r.signer : key_).sign(file, comment, r.legacy);
    std::string path = "/files/" + archive_name(r.version);
    // The route keeps its own copy of the bytes, so what is served and what lies on disk can
    // differ afterwards. The tampering cases depend on this.
    server_.serve(path, testing::read_file(file));
    serve_manifest(manifest_json(r.version, server_.url(path), minisig));
    return {file, minisig};
  }

  // The path stays the same whichever version the manifest offers, because the request names the
  // running version and not the new one.
  void serve_manifest(const Json& manifest) { server_.serve(kManifestPath, manifest.dump(), "application/json"); }

  updater::Settings settings(bool require_signed_version = true) {
    updater::Settings s;
    // The placeholders are left in the text on purpose: the updater fills them in when it asks for
    // the manifest.
    s.endpoints = {server_.url("/desktop/{{target}}/{{current_version}}")};
    s.pubkey = MUST(updater::parse_public_key(key_.setting()));
    s.require_signed_version = require_signed_version;
    return s;
  }

  updater::Environment environment() {
    updater::Environment e;
    e.current_version = "0.2.79";
    // The server's certificate is made by the test, so the client has to be given its CA file in
    // order to accept the connection.
    e.http.extra_ca_file = ca_file_;
    e.install_root = root_;
    e.download_dir = dir_ / "cache/updater";
    // Lying inside install_root is what makes this count as a per-user copy. A test that points it
    // outside the tree gets installs refused.
    e.running_executable = root_ + "/versions/0.2.79/bin/rilo-desktop";
    // This must stay below the 2 s pause of the stalling handler in DownloadFaults, or that case
    // would no longer end as a stall.
    e.stall_timeout = 1s;
    return e;
  }

  std::unique_ptr<updater::Service> service(bool require_signed_version = true) {
    return std::make_unique<updater::Service>(settings(require_signed_version), environment());
  }

  // A per-user install of 0.2.79 that is "running".
  void install_running_version() {
    // The archive has a name of its own, so it does not collide with the files publish() writes to
    // the same folder. It goes straight to install_archive, without server or signature.
    std::string archive = dir_ / "running.tar.gz";
    testing::write_archive(archive, testing::release_entries("0.2.79"));
    auto fd = MUST(sys::open(archive, O_RDONLY));
    MUST(updater::install_archive(fd.get(), {root_, "0.2.79", std::nullopt, nullptr}));
  }

  std::vector<Json> progress_events;
  // Stores the JSON payload rather than the event, so the tests check the form that progress is
  // reported in. Events pile up over all downloads of a test, since the list is not cleared.
  updater::ProgressSink record = [this](const DownloadEvent& e) {
    progress_events.push_back(updater::progress_payload(e));
  };

  // Members are built in the order they are declared, and later ones use earlier ones: the CA
  // file, the key and root_ need dir_, while ca_file_ and server_ need cert_. Reordering them
  // would read members that are not yet constructed.
  TempDir dir_;
  TestCertificate cert_ = TestCertificate::make();
  std::string ca_file_ = cert_.write_to(dir_.path()).first;
  ReleaseServer server_{cert_};
  MinisignKey key_ = MinisignKey::make(dir_.path(), "release");
  std::string root_ = dir_ / "data/example.rilo.desktop";
};

// Faults that show in the manifest and its signature text already fail check(). An altered archive
// passes check(), which has not fetched the file, and fails only in download(). That is why the
// cases carry two separate error texts.
TEST_F(UpdaterServiceTest, SignaturesMadeByMinisign) {
  MinisignKey other = MinisignKey::make(dir_.path(), "other");
  // The keys are new on every run, so the key ids in the expected message have to be computed and
  // cannot be constants.
  const std::string trusted = updater::key_id_text(MUST(updater::parse_public_key(key_.setting())).key_id);
  const std::string foreign = updater::key_id_text(MUST(updater::parse_public_key(other.setting())).key_id);
  const std::string file = archive_name("0.2.80");
  enum class Tamper { None, Artifact, TrustedComment };
  struct Case {
    std::string name;
    Release release;
    Tamper tamper = Tamper::None;
    bool require_signed_version = true;
    std::string check_error;     // empty: check offers 0.2.80
    std::string download_error;  // empty: the download is verified and kept
  } cases[] = {
      {"prehashed", {}},
      {"legacy", {.legacy = true}},
      {"another key",
       {.signer = &other},
       Tamper::None,
       true,
       "The update was signed with another key (key id " + foreign + ") than the one Rilo trusts (key id " + trusted +
           ")."},
      {"tampered artifact",
       {},
       Tamper::Artifact,
       true,
       "",
       "The update's signature does not match the downloaded file."},
      {"tampered legacy artifact",
       {.legacy = true},
       Tamper::Artifact,
       true,
       "",
       "The update's signature does not match the downloaded file."},
      {"tampered trusted comment",
       {},
       Tamper::TrustedComment,
       true,
       "The update's trusted comment does not match its signature."},
      {"no version token", {.comment = "file:" + file}, Tamper::None, true, kResignMessage},
      {"another version's token", {.comment = "version:0.2.81 file:" + file}, Tamper::None, true, kResignMessage},
      {"a token that only starts alike", {.comment = "version:0.2.8 file:" + file}, Tamper::None, true, kResignMessage},
      {"token among other words", {.comment = "timestamp:1 version:0.2.80"}},
      {"no token, requirement off", {.comment = "file:" + file}, Tamper::None, false},
  };
  // Puts a real program at the path environment() reports as running, so install() is called from
  // a per-user copy and its error concerns the missing download.
  install_running_version();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [path, minisig] = publish(c.release);
    std::string url = server_.url("/files/" + file);
    // Only the served bytes change, while the manifest keeps the signature of the original.
    // Flipping one bit leaves the size as it was, so the length cannot give the change away.
    if (c.tamper == Tamper::Artifact) {
      std::string bytes = testing::read_file(path);
      bytes[bytes.size() / 2] ^= 0x01;
      server_.serve("/files/" + file, bytes);
    }
    // The replacement has the same length and leaves version:0.2.80 in place. The version
    // requirement would still be met, so only the signature over the trusted comment can reveal
    // the edit.
    if (c.tamper == Tamper::TrustedComment) {
      auto at = minisig.find("file:");
      // Without this, a changed comment format would leave the signature untouched and the case
      // would test nothing.
      ASSERT_NE(at, std::string::npos);
      minisig.replace(at, 5, "name:");
      serve_manifest(manifest_json("0.2.80", url, minisig));
    }
    auto updater = service(c.require_signed_version);
    auto update = updater->check();
    if (!c.check_error.empty()) {
      ASSERT_FALSE(update.has_value());
      EXPECT_EQ(update.error(), c.check_error);
      // The download refuses the same release for the same reason.
      auto downloaded = updater->download(nullptr);
      ASSERT_FALSE(downloaded.has_value());
      EXPECT_EQ(downloaded.error(), c.check_error);
      continue;
    }
    ASSERT_TRUE(update.has_value()) << update.error();
    // Two levels are checked: the outer result says that the check worked, the inner optional that
    // there is something newer to offer.
    ASSERT_TRUE(update->has_value());
    EXPECT_EQ((*update)->to_json(), (Json{{"version", "0.2.80"},
                                          {"currentVersion", "0.2.79"},
                                          {"date", "2026-03-01T12:00:00Z"},
                                          {"body", "Release 0.2.80"}}));
    auto downloaded = updater->download(nullptr);
    if (c.download_error.empty()) {
      EXPECT_TRUE(downloaded.has_value()) << downloaded.error();
    } else {
      ASSERT_FALSE(downloaded.has_value());
      EXPECT_EQ(downloaded.error(), c.download_error);
      // Nothing unverified is kept for install.
      EXPECT_EQ(updater->install().error(), "There is no downloaded update to install: download it first.");
    }
  }
}

// These releases are correctly signed, so only the version comparison can turn them down. By
// semantic versioning 0.2.79-rc.1 comes before 0.2.79, and the build suffix in 0.2.79+build.7 does
// not count, which makes it equal.
TEST_F(UpdaterServiceTest, AVersionThatIsNotNewerIsNoUpdate) {
  for (std::string version : {"0.2.79", "0.2.78", "0.1.99", "0.2.79-rc.1", "0.2.79+build.7"}) {
    SCOPED_TRACE(version);
    publish({.version = version});
    auto updater = service();
    auto update = updater->check();
    ASSERT_TRUE(update.has_value()) << update.error();
    EXPECT_FALSE(update->has_value());
    // Having no update is a successful answer holding JSON null, not an error. Only an attempt to
    // download then fails.
    EXPECT_EQ(updater->answer("check", nullptr), std::optional<Result<Json>>(Json(nullptr)));
    EXPECT_EQ(updater->download(nullptr).error(), "There is no update to download: Rilo is up to date.");
  }
  // A newer pre-release or patch is an update.
  for (std::string version : {"0.2.80-rc.1", "0.3.0", "1.0.0"}) {
    // 0.2.80-rc.1 precedes 0.2.80 but still follows 0.2.79, because the numbers are compared
    // before the pre-release part.
    publish({.version = version});
    auto update = service()->check();
    ASSERT_TRUE(update.has_value()) << update.error();
    EXPECT_TRUE(update->has_value()) << version;
  }
}

TEST_F(UpdaterServiceTest, ManifestFaults) {
  const std::string check = "The update server answered the update check with ";
  // Padding with 2 MiB of spaces inside a string keeps the body valid JSON, so size is the only
  // reason to refuse it.
  const std::string big(2 * 1024 * 1024, ' ');
  // The signature text "x" is encoded as proper base64 but is no minisign file. The cases built on
  // this manifest fail earlier, on the field they change; the last case serves it unchanged and
  // reaches the signature error.
  Json good = manifest_json("0.2.80", server_.url("/files/x.tar.gz"), "x");
  // Changes one top-level field in a copy. Passing nullptr stores JSON null and does not remove
  // the key, so the "no version" case is really a null version.
  auto with = [&](const std::string& key, Json value) {
    Json m = good;
    m[key] = std::move(value);
    return m.dump();
  };
  using Handler = std::function<void(const ServerRequest&, ServerConnection&)>;
  // The handler runs later, when a request arrives, so it captures copies of the status, body and
  // headers.
  auto answer = [](int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
    return Handler(
        [=](const ServerRequest&, ServerConnection& c) { c.respond(status, body, "application/json", headers); });
  };
  struct Case {
    std::string name;
    Handler handler;
    std::optional<std::string> error;  // nullopt: no update
  } cases[] = {
      {"204 no update", answer(204, ""), std::nullopt},
      {"404", answer(404, "missing"), check + "status 404."},
      {"500", answer(500, "broken"), check + "status 500."},
      {"redirect", answer(302, "", {{"Location", server_.url("/elsewhere")}}),
       check + "a redirect (status 302), which Rilo does not follow."},
      {"oversized, announced", answer(200, "{\"notes\":\"" + big + "\"}"),
       "The update manifest is larger than Rilo accepts."},
      {"oversized, not announced",
       [&](const ServerRequest&, ServerConnection& c) {
         // There is no Content-Length and the end is marked by closing the connection, so the
         // updater can notice the excess only while it reads.
         c.write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n");
         c.write("{\"notes\":\"" + big + "\"}");
       },
       "The update manifest is larger than Rilo accepts."},
      {"not JSON", answer(200, "<html>"), "The update manifest is not valid JSON."},
      {"not an object", answer(200, "[]"), "The update manifest is not a JSON object."},
      {"no version", answer(200, with("version", nullptr)), "The update manifest has no version."},
      {"version with a v", answer(200, with("version", "v0.3.0")),
       "The update manifest names version \"v0.3.0\", which is not a semantic version."},
      {"notes not text", answer(200, with("notes", 5)), "The update manifest has notes that are not text."},
      {"bad pub_date", answer(200, with("pub_date", "yesterday")),
       "The update manifest has a pub_date that is not an RFC 3339 time."},
      {"no platforms", answer(200, with("platforms", "linux")), "The update manifest has no platforms."},
      {"no release for this platform",
       answer(200, with("platforms", Json{{"windows-x86_64", good["platforms"][kTarget]}})),
       "The update manifest has no release for " + kTarget + "."},
      {"no url", answer(200, with("platforms", Json{{kTarget, Json{{"signature", "eA=="}}}})),
       "The update manifest's release for " + kTarget + " has no url."},
      {"signature not base64",
       answer(200, with("platforms", Json{{kTarget, Json{{"url", "https://127.0.0.1/x"}, {"signature", "*"}}}})),
       "The update manifest's release for " + kTarget + " has a signature that is not base64 text."},
      {"signature not a minisig", answer(200, good.dump()),
       "The update's signature is malformed: a signature file has four lines."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.route(kManifestPath, c.handler);
    // The server's request list grows over the whole test, so each case compares with the count
    // taken just before its own check.
    std::size_t before = server_.requests().size();
    auto update = service()->check();
    if (c.error) {
      ASSERT_FALSE(update.has_value());
      EXPECT_EQ(update.error(), *c.error);
    } else {
      ASSERT_TRUE(update.has_value()) << update.error();
      EXPECT_FALSE(update->has_value());
    }
    // One request each: a redirect is never followed.
    EXPECT_EQ(server_.requests().size(), before + 1);
    EXPECT_EQ(server_.requests().back().target, kManifestPath);
  }
}

TEST_F(UpdaterServiceTest, AManifestServerThatNeverAnswersTimesOut) {
  // The handler sends nothing for 1 s while the client allows 300 ms in total, so the client gives
  // up first. Keep the timeout clearly below the pause.
  server_.route(kManifestPath, [](const ServerRequest&, ServerConnection&) { std::this_thread::sleep_for(1s); });
  auto e = environment();
  e.http.total_timeout = 300ms;
  updater::Service updater(settings(), e);
  EXPECT_EQ(updater.check().error(), "The update server did not answer in time.");
}

// The manifest stays valid throughout and only the archive's route is replaced, so each error
// comes from the download step.
TEST_F(UpdaterServiceTest, DownloadFaults) {
  publish({});
  const std::string path = "/files/" + archive_name("0.2.80");
  const std::string bytes = testing::read_file(dir_ / archive_name("0.2.80"));
  struct Case {
    std::string name;
    std::function<void(const ServerRequest&, ServerConnection&)> handler;
    // 1 << 20 is 1,048,576 bytes, far more than the small test archive needs. Only the case with
    // 100 bytes runs into the limit.
    std::uint64_t limit;
    std::string error;
  } cases[] = {
      {"404", [](const ServerRequest&, ServerConnection& c) { c.respond(404, "gone", "text/plain"); }, 1 << 20,
       "The update server answered the update download with status 404."},
      {"redirect",
       [&](const ServerRequest&, ServerConnection& c) {
         c.respond(301, "", "text/plain", {{"Location", server_.url("/elsewhere")}});
       },
       1 << 20,
       "The update server answered the update download with a redirect (status 301), which Rilo does not follow."},
      {"larger than the limit", [&](const ServerRequest&, ServerConnection& c) { c.respond(200, bytes); }, 100,
       "The update is larger than Rilo accepts (100 bytes)."},
      {"stalls",
       [&](const ServerRequest&, ServerConnection& c) {
         // Announces the full length but sends half of it, then keeps the connection open without
         // data for longer than stall_timeout.
         c.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(bytes.size()) + "\r\n\r\n");
         c.write(bytes.substr(0, bytes.size() / 2));
         std::this_thread::sleep_for(2s);
       },
       1 << 20, "The update download stalled."},
      {"cut short",
       [&](const ServerRequest&, ServerConnection& c) {
         // Starts exactly like the stalling case, but the handler returns at once. The missing
         // half then counts as an interruption and not as a stall.
         c.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(bytes.size()) + "\r\n\r\n");
         c.write(bytes.substr(0, bytes.size() / 2));
       },
       1 << 20, "The update download was interrupted."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.route(path, c.handler);
    auto e = environment();
    e.max_artifact_size = c.limit;
    updater::Service updater(settings(), e);
    // No check() is needed first: download() fetches the manifest itself. A null sink means that
    // progress is not reported.
    auto downloaded = updater.download(nullptr);
    ASSERT_FALSE(downloaded.has_value());
    EXPECT_EQ(downloaded.error(), c.error);
  }
  // Nothing is left in the download folder.
  EXPECT_TRUE(testing::dir_names(dir_ / "cache/updater").empty());
}

TEST_F(UpdaterServiceTest, ProgressEventsAddUpToTheDownload) {
  // Were the data compressible, gzip would shrink the archive and there might be too little to
  // transfer to exercise the chunk sizes.
  Bytes noise = secure_random_bytes(300 * 1024);  // does not compress
  publish({.extra_entries = {{"rilo-desktop-0.2.80/share/noise", AE_IFREG, std::string(as_text(noise))}}});
  const auto size = testing::read_file(dir_ / archive_name("0.2.80")).size();
  ASSERT_TRUE(service()->download(record).has_value());
  ASSERT_GE(progress_events.size(), 3u);
  EXPECT_EQ(progress_events.front(), (Json{{"event", "Started"}, {"contentLength", size}}));
  EXPECT_EQ(progress_events.back(), (Json{{"event", "Finished"}}));
  std::uint64_t total = 0;
  // Starts at 1 and stops before the last index, which leaves out the Started and Finished events.
  for (std::size_t i = 1; i + 1 < progress_events.size(); ++i) {
    EXPECT_EQ(progress_events[i]["event"], "Progress");
    std::uint64_t chunk = progress_events[i]["chunkLength"];
    // The last Progress event carries the remainder and may be smaller. With six events, indexes 1
    // to 3 must reach 65,536 bytes and index 4 is exempt.
    if (i + 2 < progress_events.size()) {
      EXPECT_GE(chunk, 64u * 1024);
    }
    total += chunk;
  }
  EXPECT_EQ(total, size);
}

TEST_F(UpdaterServiceTest, AWholeUpdateIntoAPerUserInstall) {
  install_running_version();
  publish({});
  auto updater = service();
  // There is nothing to restart into until an install has succeeded; the same call returns a path
  // further down.
  EXPECT_EQ(updater->restart_executable(), std::nullopt);
  auto checked = updater->answer("check", nullptr);
  ASSERT_TRUE(checked && checked->has_value());
  EXPECT_EQ((**checked)["version"], "0.2.80");
  auto installed = updater->answer("download_and_install", record);
  ASSERT_TRUE(installed && installed->has_value()) << installed->error();
  EXPECT_EQ(**installed, Json(nullptr));
  EXPECT_EQ(progress_events.back(), (Json{{"event", "Finished"}}));

  // The path goes through current, so it stays the same from version to version. Running the
  // script shows which version's tree it leads to.
  const std::string program = root_ + "/current/bin/rilo-desktop";
  EXPECT_EQ(updater->restart_executable(), program);
  EXPECT_EQ(testing::run_program(program), "0.2.80");
  // The replaced version stays on disk and previous points to it, so the old program can still be
  // run after the update.
  EXPECT_EQ(MUST(sys::read_link_at(MUST(sys::open_directory(root_)).get(), "previous")), "versions/0.2.79");
  EXPECT_EQ(testing::run_program(root_ + "/previous/bin/rilo-desktop"), "0.2.79");
  // The kept download was used up.
  EXPECT_EQ(updater->install().error(), "There is no downloaded update to install: download it first.");
}

TEST_F(UpdaterServiceTest, AProgramNotInstalledPerUserIsNotUpdatedButStillChecks) {
  install_running_version();
  publish({});
  auto e = environment();
  // This program lies outside root_, so although a per-user tree exists, the running copy does not
  // belong to it.
  e.running_executable = testing::binary_path("rilo-headless");
  updater::Service updater(settings(), e);
  const std::string refusal =
      "Rilo cannot install updates into this copy: it was not installed per user. The package manager that "
      "installed it also updates it.";
  auto update = updater.check();
  ASSERT_TRUE(update.has_value() && update->has_value());
  EXPECT_EQ(updater.download_and_install(nullptr).error(), refusal);
  // The combined call must refuse before it fetches the archive: up to here the server has seen
  // requests for the manifest only.
  for (const auto& request : server_.requests()) EXPECT_EQ(request.target, kManifestPath);
  // Downloading alone is still allowed, so the refusal that follows comes from install() itself
  // and not from a missing download.
  ASSERT_TRUE(updater.download(nullptr).has_value());
  EXPECT_EQ(updater.install().error(), refusal);
  EXPECT_EQ(testing::run_program(root_ + "/current/bin/rilo-desktop"), "0.2.79");
}

}  // namespace
}  // namespace rilo
