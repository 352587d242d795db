#include "workspace_cache/workspace_store.hpp"

#include <sys/file.h>

#include <cerrno>
#include <filesystem>
#include <future>
#include <limits>
#include <system_error>

#include "account_storage/account_storage.hpp"
#include "account_storage/store_choice.hpp"
#include "common/sys.hpp"
#include "common/utf8.hpp"
#include "workspace_cache/sealed_file.hpp"
#include "workspace_cache/workspace_json.hpp"

namespace rilo::workspace_cache {
namespace {

constexpr const char* kSampleCurrent = "sample-workspace-v1.json";
constexpr const char* kSampleBackup = "sample-workspace-v1.backup.json";
constexpr const char* kSamplePending = "sample-workspace-v1.pending";
constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

std::unexpected<std::string> os_failure(int error) { return fail(os_error_text(error)); }

bool exists_at(int dir_fd, const std::string& name) { return sys::stat_at(dir_fd, name).has_value(); }

// The whole of an open file as bytes in a string; EFBIG when it is longer
// than limit.
sys::SysResult<std::string> read_whole(int fd, std::size_t limit) {
  auto status = sys::fstat(fd);
  if (!status) return std::unexpected(status.error());
  std::size_t size_hint = static_cast<std::size_t>(std::max<off_t>(status->st_size, 0));
  if (size_hint > limit) return std::unexpected(EFBIG);
  // One byte more than expected, to notice a file that grew meanwhile.
  std::string text(size_hint + 1, '\0');
  std::size_t used = 0;
  for (;;) {
    if (used == text.size()) {
      if (text.size() > limit) return std::unexpected(EFBIG);
      text.resize(std::min(text.size() * 2, limit == kNoLimit ? limit : limit + 1));
    }
    auto got = sys::read(fd, text.data() + used, text.size() - used);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    used += *got;
  }
  if (used > limit) return std::unexpected(EFBIG);
  text.resize(used);
  return text;
}

// A UTF-8 text file; the OS error text when it cannot be read or is not
// UTF-8, the not-a-regular-file failure when something else is there.
Result<std::string> read_text_at(int dir_fd, const std::string& name) {
  UniqueFd file = TRY(open_for_reading(dir_fd, name));
  auto text = read_whole(file.get(), kNoLimit);
  if (!text) return os_failure(text.error());
  if (!valid_utf8(*text)) return os_failure(EILSEQ);
  return std::move(*text);
}

Result<UniqueFd> open_directory(const std::string& path) {
  auto dir = sys::open_directory(path);
  if (!dir) return os_failure(dir.error());
  return std::move(*dir);
}

// Takes "workspace.lock" in the workspace directory: the lock shared with
// every other copy of the program. Held until the descriptor is closed.
Result<UniqueFd> lock_workspace_files(const std::string& workspace_directory) {
  auto dir = TRY(open_directory(workspace_directory));
  const std::string name(kWorkspaceLockFile);
  auto file = sys::open_at(dir.get(), name, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
  if (!file) return file.error() == ELOOP ? fail(std::string(kNotRegularFile)) : os_failure(file.error());
  auto status = sys::fstat(file->get());
  if (!status) return os_failure(status.error());
  if (!S_ISREG(status->st_mode)) return fail(std::string(kNotRegularFile));
  if (auto locked = sys::flock(file->get(), LOCK_EX | LOCK_NB); !locked)
    return locked.error() == EWOULDBLOCK ? fail(std::string(kWorkspaceBusy)) : os_failure(locked.error());
  return std::move(*file);
}

Result<void> remove_plaintext(int dir_fd, const Paths& paths) {
  for (const std::string* name : {&paths.plain, &paths.plain_backup, &paths.plain_pending}) {
    auto removed = sys::unlink_at(dir_fd, *name);
    if (!removed && removed.error() != ENOENT) return fail(std::string(kPlaintextNotRemoved));
  }
  return {};
}

Result<std::optional<std::string>> load_scoped(const WorkspaceContext& context, std::optional<WorkspaceKey>& slot,
                                               const std::string& member_directory, const std::string& scope,
                                               std::optional<Json>* as_json) {
  const Paths names = paths(member_directory, scope);
  auto dir = TRY(open_directory(member_directory));

  if (exists_at(dir.get(), names.sealed)) {
    // Whatever keeps the sealed file from opening, the cache reads as empty
    // and the file stays until the next successful save replaces it; only
    // something that is no file at all (a FIFO, a directory) is a failure.
    auto key = workspace_cache_key(context.credential_namespace, context.store, slot);
    if (!key) return std::optional<std::string>();
    auto text = TRY(read_sealed(dir.get(), names.sealed, *key, scope, as_json));
    if (!text) return std::optional<std::string>();
    (void)remove_plaintext(dir.get(), names);
    return text;
  }

  if (exists_at(dir.get(), names.plain)) {
    // A plain-text workspace from before sealing: seal it and drop the plain
    // copies. Without a key the text is still answered, left as it is.
    std::string text = TRY(read_text_at(dir.get(), names.plain));
    auto key = workspace_cache_key(context.credential_namespace, context.store, slot);
    if (!key) return std::optional<std::string>(std::move(text));
    TRY(write_sealed(dir.get(), names.sealed_pending, names.sealed, names.sealed_backup, *key, scope, text));
    TRY(remove_plaintext(dir.get(), names));
    return std::optional<std::string>(std::move(text));
  }
  return std::optional<std::string>();
}

}  // namespace

WorkspaceContext workspace_context(const platform::App& app) {
  return WorkspaceContext{app.data_dir(), account_storage::oidc_keyring_service(core::config_of(app)),
                          account_storage::credential_store(app)};
}

bool valid_scope(std::string_view scope) {
  static constexpr std::string_view prefix = "member-";
  if (scope.size() < prefix.size() || scope.size() > 1023 || scope.substr(0, prefix.size()) != prefix) return false;
  for (char c : scope.substr(prefix.size())) {
    bool allowed =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '%';
    if (!allowed) return false;
  }
  return true;
}

Paths paths(std::string member_directory, std::string_view scope) {
  const std::string base(scope);
  return Paths{
      std::move(member_directory), base + ".sealed", base + ".sealed.backup", base + ".sealed.pending", base + ".json",
      base + ".backup.json",       base + ".pending"};
}

Result<std::string> workspace_directory(const WorkspaceContext& context, const std::optional<std::string>& scope) {
  if (!context.data_dir) return fail(context.data_dir.error());
  const std::string& directory = *context.data_dir;
  if (auto made = sys::create_directories(directory); !made) return os_failure(made.error());
  if (!scope) return directory;
  if (!valid_scope(*scope)) return fail(std::string(kInvalidScope));
  std::string member = directory + "/" + std::string(kMemberDirectory);
  if (auto made = sys::create_directories(member); !made) return os_failure(made.error());
  return member;
}

Result<std::optional<std::string>> load_workspace(const WorkspaceContext& context, WorkspaceLock& lock,
                                                  const std::optional<std::string>& scope,
                                                  std::optional<Json>* as_json) {
  auto held = lock.lock();
  if (!held) return fail(std::string(kLockBroken));
  std::string directory = TRY(workspace_directory(context, scope));
  UniqueFd files_held = TRY(lock_workspace_files(*context.data_dir));
  if (scope) return load_scoped(context, **held, directory, *scope, as_json);

  auto dir = TRY(open_directory(directory));
  if (!exists_at(dir.get(), kSampleCurrent)) return std::optional<std::string>();
  std::string text = TRY(read_text_at(dir.get(), kSampleCurrent));
  return std::optional<std::string>(std::move(text));
}

namespace {

// From this size on a text is checked beside its sealing; a smaller one is
// checked sooner than a thread starts.
constexpr std::size_t kCheckBesideBytes = 1u << 20;

// The check of data on a thread of its own; no future when no thread can
// start.
std::future<Result<WorkspaceShape>> check_beside(std::string_view data) {
  try {
    return std::async(std::launch::async, [data] { return inspect_workspace_json(data); });
  } catch (const std::system_error&) {
    return {};
  }
}

Result<void> supported(const Result<WorkspaceShape>& shape) {
  if (!shape) return fail(shape.error());
  if (*shape != WorkspaceShape::Supported) return fail(std::string(kUnsupported));
  return {};
}

// The steps of a save whose text's size passed and whose shape passed or is
// still being checked: checked() runs before anything is committed.
Result<void> store_workspace(const WorkspaceContext& context, std::optional<WorkspaceKey>& slot, std::string_view data,
                             const std::optional<std::string>& scope, const std::function<Result<void>()>& checked,
                             UniqueFd* replaced) {
  std::string directory = TRY(workspace_directory(context, scope));
  UniqueFd files_held = TRY(lock_workspace_files(*context.data_dir));
  auto dir = TRY(open_directory(directory));

  if (!scope) {
    TRY(write_pending(dir.get(), kSamplePending, [&](int fd) -> Result<void> {
      if (auto written = sys::write_all(fd, as_bytes(data)); !written) return os_failure(written.error());
      return {};
    }));
    return commit_pending(dir.get(), kSamplePending, kSampleCurrent, kSampleBackup, replaced);
  }

  const Paths names = paths(directory, *scope);
  auto key = TRY(workspace_cache_key(context.credential_namespace, context.store, slot));
  TRY(write_sealed(dir.get(), names.sealed_pending, names.sealed, names.sealed_backup, key, *scope, data, checked,
                   replaced));
  TRY(remove_plaintext(dir.get(), names));
  return {};
}

}  // namespace

Result<void> save_workspace(const WorkspaceContext& context, WorkspaceLock& lock, std::string_view data,
                            const std::optional<std::string>& scope, UniqueFd* replaced) {
  auto held = lock.lock();
  if (!held) return fail(std::string(kLockBroken));
  if (data.size() > kMaxWorkspaceBytes) return fail(std::string(kTooLarge));
  // A large text of a member whose key and folder are already there is
  // checked on another thread while it is sealed and written: until the
  // commit, those steps leave nothing behind but the pending file, which
  // goes again when the check fails. A refused text still changes nothing,
  // and the check's failure is the one reported.
  std::future<Result<WorkspaceShape>> beside;
  if (scope && **held && data.size() >= kCheckBesideBytes && context.data_dir &&
      sys::stat_path(*context.data_dir + "/" + std::string(kMemberDirectory)))
    beside = check_beside(data);
  std::optional<Result<void>> verdict;
  auto checked = [&]() -> Result<void> {
    if (!verdict) verdict = supported(beside.valid() ? beside.get() : inspect_workspace_json(data));
    return *verdict;
  };
  if (!beside.valid()) TRY(checked());
  auto stored = store_workspace(context, **held, data, scope, checked, replaced);
  if (!stored) TRY(checked());
  return stored;
}

Result<void> purge_workspaces(const WorkspaceContext& context, WorkspaceLock& lock) {
  auto held = lock.lock();
  if (!held) return fail(std::string(kLockBroken));
  if (!context.data_dir) return fail(context.data_dir.error());
  auto dir = sys::open_directory(*context.data_dir);
  if (!dir) {
    if (dir.error() == ENOENT) return {};  // nothing was ever stored
    return os_failure(dir.error());
  }
  UniqueFd files_held = TRY(lock_workspace_files(*context.data_dir));
  for (const char* name : {kSampleCurrent, kSampleBackup, kSamplePending}) {
    if (!exists_at(dir->get(), name)) continue;
    if (auto removed = sys::unlink_at(dir->get(), name); !removed && removed.error() != ENOENT)
      return os_failure(removed.error());
  }
  const std::string member(kMemberDirectory);
  if (exists_at(dir->get(), member)) {
    std::error_code error;
    std::filesystem::remove_all(*context.data_dir + "/" + member, error);
    if (error) return os_failure(error.value());
  }
  return {};
}

}  // namespace rilo::workspace_cache
