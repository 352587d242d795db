#pragma once
// The updater service: checks the update manifest, downloads and verifies
// the signed update, and installs it into the per-user install tree.
//
//   auto service = std::make_shared<updater::Service>(settings, environment);
//   auto update = TRY(service->check());          // nullopt: up to date
//   TRY(service->download(progress));        // verified, kept for install
//   auto program = TRY(service->install());       // start this on restart
//
// What it promises:
// - the manifest is fetched over HTTPS only, with the 20-second total, no
//   redirects and a bounded body; 204 means no update, and a version that is
//   not newer than the running one (semantic-version order) is no update:
//   never a downgrade;
// - an update's signature must be made by the configured key, its trusted
//   comment must verify, and with require_signed_version it must hold the
//   token "version:<version>" of the manifest's version (checked already by
//   `check`, so a release signed wrongly is reported before any download);
// - the download streams into an unnamed temporary file (it vanishes with
//   the process), bounded in size, given up when it stalls; its signature is
//   verified before it is kept, and only a kept (verified) download is ever
//   unpacked;
// - install refuses when the running program is not a per-user install
//   (see install.hpp); check and download work all the same.
//
// Every method blocks (network, files): call them from worker threads, never
// from the main thread. Thread-safe: downloads and installs run one at a
// time (a second one meanwhile is refused); check may run alongside them.
// Failures are finished sentences for the web client.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "common/unique_fd.hpp"
#include "http/client.hpp"
#include "updater/manifest.hpp"
#include "updater/minisign.hpp"

namespace rilo::updater {

// The settings of the updater plugin entry.
struct Settings {
  // Manifest URLs with "{{target}}" and "{{current_version}}", tried in order.
  std::vector<std::string> endpoints;
  PublicKey pubkey;
  bool require_signed_version = true;
};

// From the configuration's "updater" plugin entry, a JSON object:
//   {"endpoints": ["https://..."], "pubkey": "<base64>", "requireSignedVersion": true}
// `requireSignedVersion` may be left out (it is then true). Fails with a
// finished sentence when an entry is missing or malformed.
Result<Settings> parse_settings(const Json& entry);

// Where the service runs: fixed for the life of the service.
struct Environment {
  std::string current_version;
  std::string target = std::string(current_target());
  http::ClientOptions http;
  // The per-user install root (the application data folder); empty when it
  // could not be found: install then refuses.
  std::string install_root;
  // A private folder (created 0700 if missing) for the temporary download.
  std::string download_dir;
  // The program whose location decides whether this is a per-user install.
  std::string running_executable = "/proc/self/exe";
  std::uint64_t max_artifact_size = 256ull * 1024 * 1024;
  std::size_t max_manifest_size = 1024 * 1024;
  std::chrono::seconds stall_timeout{60};
};

struct Update {
  Release release;
  std::string current_version;
  // {"version", "currentVersion", "date", "body"}; date and body are null
  // when the manifest gives no pub_date or notes.
  Json to_json() const;
};

// Download progress, in order: one Started, Progress for every piece that
// arrived (pieces are gathered to at least 64 KiB, except the last), and
// Finished when the whole file is in (before its signature is checked).
struct DownloadEvent {
  enum class Kind { Started, Progress, Finished };
  Kind kind = Kind::Started;
  std::optional<std::uint64_t> content_length;  // Started: the announced length
  std::uint64_t chunk_length = 0;               // Progress: bytes since the last event
};
using ProgressSink = std::function<void(const DownloadEvent&)>;

// The web client's payload: {"event":"Started","contentLength":N|null},
// {"event":"Progress","chunkLength":N}, {"event":"Finished"}.
Json progress_payload(const DownloadEvent& event);

class Service {
 public:
  Service(Settings settings, Environment environment);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The release the manifest offers when it is newer than this program,
  // and remembers it for download; nullopt when there is none.
  Result<std::optional<Update>> check();

  // Downloads the release the last check found (checking first if none
  // did), verifies it and keeps it for install. Progress goes to progress
  // (may be empty), on the calling thread.
  Result<void> download(const ProgressSink& progress);

  // Installs the kept download and forgets it. Returns the program to start
  // from now on (<install root>/current/bin/rilo-desktop).
  Result<std::string> install();

  // Refuses before downloading when install would refuse; then download
  // and install.
  Result<std::string> download_and_install(const ProgressSink& progress);

  // The program a restart must start: set by a successful install, nullopt
  // before (restart the running program then).
  std::optional<std::string> restart_executable() const;

  // The web client's commands "check", "download", "install" and
  // "download_and_install" with their JSON answers: check answers null or
  // Update::to_json(), the others null. nullopt for another name.
  std::optional<Result<Json>> answer(std::string_view command, const ProgressSink& progress);

  const Settings& settings() const { return settings_; }
  const Environment& environment() const { return environment_; }

 private:
  struct Kept {
    UniqueFd file;
    std::string version;
  };

  Result<std::optional<Update>> check_endpoints();
  Result<void> check_signature(const Release& release) const;
  Result<void> download_locked(const ProgressSink& progress);
  Result<std::string> install_locked();
  // The version folder the running program lives in, or the refusal.
  Result<std::string> running_per_user_version() const;

  const Settings settings_;
  const Environment environment_;

  mutable std::mutex state_mutex_;  // guards the three below
  std::optional<Update> last_update_;
  std::optional<Kept> kept_;
  std::optional<std::string> restart_executable_;

  std::mutex work_mutex_;  // held by a download or an install
};

}  // namespace rilo::updater
