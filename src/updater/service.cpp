/*
 * Fetches an update manifest, streams the release it names into a nameless file, verifies that
 * file and hands it to install_archive. A check leaves its release in last_update_, a download
 * turns that into kept_, and an install consumes kept_ and sets restart_executable_. work_mutex_
 * is held for a whole download or install, while state_mutex_ is taken briefly around those three
 * fields and not during transfers or unpacking. The methods ending in _locked expect their caller
 * to hold work_mutex_.
 */
#include "updater/service.hpp"

#include "common/random.hpp"
#include "common/sys.hpp"
#include "updater/install.hpp"
#include "url/url.hpp"

namespace rilo::updater {
namespace {

constexpr std::uint64_t kProgressGrain = 64 * 1024;

// The what text appears only in the Refused sentence. Network leaves the switch and gets the
// general sentence at the end.
std::string failure_text(const http::Failure& failure, std::string_view what) {
  switch (failure.kind) {
    case http::Failure::Kind::Timeout:
      return "The update server did not answer in time.";
    case http::Failure::Kind::Refused:
      return "The " + std::string(what) + " address is not an https address.";
    case http::Failure::Kind::Network:
      break;
  }
  return "Rilo could not reach the update server.";
}

std::string status_text(int status, std::string_view what) {
  // Redirects get their own wording because they are not followed: a 301 to the update check is
  // reported as a failure that names the status.
  if (status >= 300 && status <= 399)
    return "The update server answered the " + std::string(what) + " with a redirect (status " +
           std::to_string(status) + "), which Rilo does not follow.";
  return "The update server answered the " + std::string(what) + " with status " + std::to_string(status) + ".";
}

// The unnamed file a download goes to; it disappears when closed.
Result<UniqueFd> open_download_file(const std::string& dir) {
  auto unwritable = [](int error) {
    return fail("Rilo could not store the update download: " + os_error_text(error) + ".");
  };
  auto made = sys::create_directories(dir, 0700);
  if (!made) return unwritable(made.error());
  auto dir_fd = sys::open_directory(dir);
  if (!dir_fd) return unwritable(dir_fd.error());
  // O_TMPFILE creates a file with no name in the directory, so nothing has to be cleaned up if the
  // process dies halfway.
  auto file = sys::open_at(dir_fd->get(), ".", O_TMPFILE | O_RDWR, 0600);
  if (file) return std::move(*file);
  // These three codes are how open reports that the kernel or file system lacks O_TMPFILE. Other
  // errors, such as a full disk, would hit the fallback too and are returned at once.
  if (file.error() != EOPNOTSUPP && file.error() != EISDIR && file.error() != EINVAL) return unwritable(file.error());
  // A file system without unnamed files: a fresh name, removed at once.
  std::string name = ".download-" + random_id();
  // O_EXCL fails if the name already exists, so an existing file or link is never opened in its
  // place.
  auto named = sys::open_at(dir_fd->get(), name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!named) return unwritable(named.error());
  // After the unlink the data is reachable only through the open descriptor, which matches what
  // O_TMPFILE gives.
  auto removed = sys::unlink_at(dir_fd->get(), name);
  if (!removed) return unwritable(removed.error());
  return std::move(*named);
}

}  // namespace

Result<Settings> parse_settings(const Json& entry) {
  Settings settings;
  auto endpoints = entry.find("endpoints");
  const auto bad_endpoints = "The updater's endpoints must be a non-empty list of https URLs.";
  if (endpoints == entry.end() || !endpoints->is_array() || endpoints->empty()) return fail(bad_endpoints);
  for (const auto& endpoint : *endpoints) {
    if (!endpoint.is_string()) return fail(bad_endpoints);
    // The version 0.0.0 only fills the placeholder so that the result can be parsed as a URL. The
    // unexpanded text is what gets stored, because check_endpoints expands it again with the real
    // target and version.
    auto url = url::parse(expand_endpoint(endpoint.get<std::string>(), current_target(), "0.0.0"));
    if (!url || url->scheme != "https") return fail(bad_endpoints);
    settings.endpoints.push_back(endpoint.get<std::string>());
  }
  auto pubkey = entry.find("pubkey");
  if (pubkey == entry.end() || !pubkey->is_string()) return fail("The updater's public key is missing.");
  settings.pubkey = TRY(parse_public_key(pubkey->get<std::string>()));
  // A left-out entry keeps the default of true, but a present one must be a boolean; even null is
  // refused.
  if (auto require = entry.find("requireSignedVersion"); require != entry.end()) {
    if (!require->is_boolean()) return fail("The updater's requireSignedVersion must be true or false.");
    settings.require_signed_version = require->get<bool>();
  }
  return settings;
}

Json Update::to_json() const {
  return Json{{"version", release.version.text},
              {"currentVersion", current_version},
              {"date", release.pub_date ? Json(*release.pub_date) : Json(nullptr)},
              {"body", release.notes ? Json(*release.notes) : Json(nullptr)}};
}

Json progress_payload(const DownloadEvent& event) {
  switch (event.kind) {
    case DownloadEvent::Kind::Started:
      return Json{{"event", "Started"},
                  {"contentLength", event.content_length ? Json(*event.content_length) : Json(nullptr)}};
    case DownloadEvent::Kind::Progress:
      return Json{{"event", "Progress"}, {"chunkLength", event.chunk_length}};
    case DownloadEvent::Kind::Finished:
      break;
  }
  return Json{{"event", "Finished"}};
}

Service::Service(Settings settings, Environment environment)
    : settings_(std::move(settings)), environment_(std::move(environment)) {}

// The network work runs before the lock is taken. A failed check leaves the remembered release
// alone, a check that finds nothing clears it, and a found release replaces it.
Result<std::optional<Update>> Service::check() {
  auto update = check_endpoints();
  std::lock_guard lock(state_mutex_);
  if (update && !*update) last_update_.reset();
  if (update && *update) last_update_ = **update;
  return update;
}

// Only an unreachable server or a bad status moves on to the next endpoint. Once an endpoint
// answers with success, its manifest decides: a body that is too large, malformed or wrongly
// signed ends the check with an error, even if further endpoints remain.
Result<std::optional<Update>> Service::check_endpoints() {
  auto current = Version::parse(environment_.current_version);
  if (!current) return fail("Rilo cannot check for updates: its own version is not a semantic version.");
  auto client = TRY(http::Client::create(environment_.http));

  std::string last_error;
  for (const auto& endpoint : settings_.endpoints) {
    http::Request request;
    request.url = expand_endpoint(endpoint, environment_.target, environment_.current_version);
    request.headers = {{"Accept", "application/json"}};
    request.body_limit = environment_.max_manifest_size;
    auto response = client.send(request);
    if (!response) {
      last_error = failure_text(response.error(), "update manifest");
      continue;
    }
    // A 204 carries no body, so it has to be settled before the manifest is parsed.
    if (response->status == 204) return std::optional<Update>();
    if (!response->ok()) {
      last_error = status_text(response->status, "update check");
      continue;
    }
    switch (response->body_status) {
      case http::BodyStatus::Complete:
        break;
      case http::BodyStatus::TooLarge:
      case http::BodyStatus::NotRead:
        return fail("The update manifest is larger than Rilo accepts.");
      case http::BodyStatus::ReadFailed:
        return fail("The update manifest could not be read completely.");
    }
    Release release = TRY(parse_manifest(response->body, environment_.target));
    // Equal or older is no update: never a downgrade.
    if (release.version <= *current) return std::optional<Update>();
    // This comes after the version comparison, so a badly signed manifest for an old version
    // reports no update instead of an error.
    TRY(check_signature(release));
    return std::optional<Update>(Update{std::move(release), environment_.current_version});
  }
  // Reached only when every endpoint was skipped. parse_settings refuses an empty list, so
  // last_error then holds the reason of the last endpoint tried.
  return fail(last_error);
}

Result<void> Service::check_signature(const Release& release) const {
  Signature signature = TRY(parse_signature(release.signature));
  // The comment must be verified before its text is used, since the version token proves something
  // only if the key signed it. Release 1.5.0 then needs the token "version:1.5.0".
  TRY(verify_comment(settings_.pubkey, signature));
  if (settings_.require_signed_version && !comment_names_version(signature.trusted_comment, release.version.text)) {
    const std::string& v = release.version.text;
    return fail("The update " + v +
                " is not signed for its version: the trusted comment of its signature does "
                "not hold version:" +
                v +
                ". The publisher must re-sign the release with its version in the "
                "trusted comment (minisign -S -t \"version:" +
                v +
                " ...\"), or turn off requireSignedVersion in "
                "the updater settings.");
  }
  return {};
}

Result<void> Service::download(const ProgressSink& progress) {
  // try_to_lock makes a second caller fail at once instead of waiting for a long transfer.
  std::unique_lock work(work_mutex_, std::try_to_lock);
  if (!work.owns_lock()) return fail("Rilo is already downloading or installing an update.");
  return download_locked(progress);
}

Result<void> Service::download_locked(const ProgressSink& progress) {
  std::optional<Update> update;
  {
    std::lock_guard lock(state_mutex_);
    update = last_update_;
  }
  // The block above has released state_mutex_, which check() locks itself; calling it with the
  // lock held would deadlock.
  if (!update) update = TRY(check());
  if (!update) return fail("There is no update to download: Rilo is up to date.");
  const Release& release = update->release;
  TRY(check_signature(release));
  Signature signature = TRY(parse_signature(release.signature));

  UniqueFd file = TRY(open_download_file(environment_.download_dir));
  auto client = TRY(http::Client::create(environment_.http));
  auto emit = [&](const DownloadEvent& event) {
    if (progress) progress(event);
  };
  std::uint64_t pending = 0;
  // Returning false from on_piece only shows up as Stopped, so the error number is carried out
  // here for the message.
  std::optional<int> write_error;
  http::StreamHandlers handlers;
  handlers.on_start = [&](std::optional<std::uint64_t> length) { emit({DownloadEvent::Kind::Started, length, 0}); };
  handlers.on_piece = [&](std::string_view piece) {
    auto written = sys::write_all(file.get(), as_bytes(piece));
    if (!written) {
      write_error = written.error();
      return false;
    }
    pending += piece.size();
    // Small pieces are added up to limit the number of events: two pieces of 40 KiB give no event
    // after the first and one of 81920 bytes after the second.
    if (pending >= kProgressGrain) {
      emit({DownloadEvent::Kind::Progress, std::nullopt, pending});
      pending = 0;
    }
    return true;
  };
  http::StreamRequest request;
  request.url = release.url;
  request.size_limit = environment_.max_artifact_size;
  request.stall_timeout = environment_.stall_timeout;
  auto response = client.stream_get(request, handlers);
  if (!response) {
    if (response.error().kind == http::Failure::Kind::Timeout)
      return fail("The update download did not start in time.");
    return fail(failure_text(response.error(), "update download"));
  }
  if (!response->ok()) return fail(status_text(response->status, "update download"));
  switch (response->body_status) {
    case http::StreamStatus::Complete:
      break;
    case http::StreamStatus::TooLarge:
    case http::StreamStatus::NotRead:
      return fail("The update is larger than Rilo accepts (" + std::to_string(environment_.max_artifact_size) +
                  " bytes).");
    case http::StreamStatus::Stalled:
      return fail("The update download stalled.");
    case http::StreamStatus::ReadFailed:
      return fail("The update download was interrupted.");
    case http::StreamStatus::Stopped:
      return fail("Rilo could not store the update download: " + os_error_text(write_error.value_or(EIO)) + ".");
  }
  // Reports the remainder below the grain, so that the chunk lengths add up to the bytes received.
  if (pending > 0) emit({DownloadEvent::Kind::Progress, std::nullopt, pending});
  emit({DownloadEvent::Kind::Finished, std::nullopt, 0});

  // Passing the download limit also as the legacy limit lets any file that was accepted above be
  // verified. On failure the file is closed and lost, and an earlier kept download stays in place.
  TRY(verify_file(settings_.pubkey, signature, file.get(), environment_.max_artifact_size));
  std::lock_guard lock(state_mutex_);
  // The version is stored with the file because a check running alongside may change last_update_
  // before the install.
  kept_ = Kept{std::move(file), release.version.text};
  return {};
}

Result<std::string> Service::running_per_user_version() const {
  auto version = environment_.install_root.empty()
                     ? std::nullopt
                     : per_user_version(environment_.install_root, environment_.running_executable);
  if (!version)
    return fail(
        "Rilo cannot install updates into this copy: it was not installed per user. The package manager "
        "that installed it also updates it.");
  return *version;
}

Result<std::string> Service::install() {
  std::unique_lock work(work_mutex_, std::try_to_lock);
  if (!work.owns_lock()) return fail("Rilo is already downloading or installing an update.");
  return install_locked();
}

Result<std::string> Service::install_locked() {
  // This refusal comes before kept_ is emptied, so a refused install does not lose the download.
  std::string running = TRY(running_per_user_version());
  std::optional<Kept> kept;
  {
    std::lock_guard lock(state_mutex_);
    // Swapping with an empty optional takes the download out, so the slow unpacking can run
    // without state_mutex_.
    kept.swap(kept_);
  }
  if (!kept) return fail("There is no downloaded update to install: download it first.");
  InstallRequest request;
  request.install_root = environment_.install_root;
  request.version = kept->version;
  request.running_version = running;
  auto program = install_archive(kept->file.get(), request);
  std::lock_guard lock(state_mutex_);
  if (!program) {
    // The verified download stays for another try, unless a newer one came.
    if (!kept_) kept_ = std::move(kept);
    return std::unexpected(program.error());
  }
  restart_executable_ = *program;
  last_update_.reset();
  return program;
}

Result<std::string> Service::download_and_install(const ProgressSink& progress) {
  std::unique_lock work(work_mutex_, std::try_to_lock);
  if (!work.owns_lock()) return fail("Rilo is already downloading or installing an update.");
  // The lock is held across both steps, so no other download can replace the file in between. The
  // _locked variants are needed because work_mutex_ cannot be taken twice by one thread.
  TRY(running_per_user_version());
  TRY(download_locked(progress));
  return install_locked();
}

std::optional<std::string> Service::restart_executable() const {
  std::lock_guard lock(state_mutex_);
  return restart_executable_;
}

std::optional<Result<Json>> Service::answer(std::string_view command, const ProgressSink& progress) {
  // Drops the success value, so the program path from install does not reach the web client;
  // restart_executable() provides it instead.
  auto as_null = [](auto result) -> Result<Json> {
    if (!result) return std::unexpected(std::move(result).error());
    return Json(nullptr);
  };
  if (command == "check") {
    auto update = check();
    if (!update) return Result<Json>(std::unexpected(update.error()));
    return Result<Json>(*update ? (*update)->to_json() : Json(nullptr));
  }
  if (command == "download") return as_null(download(progress));
  if (command == "install") return as_null(install());
  if (command == "download_and_install") return as_null(download_and_install(progress));
  return std::nullopt;
}

}  // namespace rilo::updater
