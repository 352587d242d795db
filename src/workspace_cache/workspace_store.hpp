#pragma once
// The workspace files and the three operations behind the workspace
// commands.
//
// Unscoped (no scope): one sample workspace in plain text in the workspace
// directory (the application data folder):
//   "sample-workspace-v1.json"          current text
//   "sample-workspace-v1.backup.json"   previous text
//   "sample-workspace-v1.pending"       text being written
//
// Scoped (a scope "member-..." naming a member): files in
// "member-workspaces" inside the workspace directory, named by the scope
// and a suffix (Paths):
//   ".sealed", ".sealed.backup", ".sealed.pending"   sealed (sealed_file.hpp)
//   ".json", ".backup.json", ".pending"              legacy plain text,
//                                                    migrated on load
//
// Every operation takes the WorkspaceLock first and holds it for all of its
// file work. Other copies of the program (and other WorkspaceLocks) share
// the same files and the same key: so every operation also holds the lock
// file "workspace.lock" of the workspace directory (an empty file whose only
// meaning is the flock on it), taken once without waiting; when another
// holds it the operation answers "Rilo's workspace storage is busy. Try
// again shortly." at once. Creating the key happens under it too, so two
// first starts at once make one key. Messages are the exact texts the
// commands answer with.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "account_storage/credential_store.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "common/unique_fd.hpp"
#include "platform/app.hpp"
#include "workspace_cache/workspace_lock.hpp"

namespace rilo::workspace_cache {

inline constexpr std::string_view kLockBroken = "poisoned lock: another task failed inside";
inline constexpr std::string_view kInvalidScope = "Invalid workspace cache scope.";
inline constexpr std::string_view kTooLarge = "Sample workspace exceeds the local storage limit.";
inline constexpr std::string_view kUnsupported = "Unsupported sample workspace.";
inline constexpr std::string_view kPlaintextNotRemoved = "The previous workspace copy could not be removed.";
inline constexpr std::string_view kWorkspaceBusy = "Rilo's workspace storage is busy. Try again shortly.";
inline constexpr std::string_view kWorkspaceLockFile = "workspace.lock";
inline constexpr std::size_t kMaxWorkspaceBytes = 15 * 1024 * 1024;
inline constexpr std::string_view kMemberDirectory = "member-workspaces";

// What the operations need from the application, gathered once per call so
// that they can also run without a host (benchmarks, tests).
struct WorkspaceContext {
  Result<std::string> data_dir;              // the workspace directory, or the host's error text
  Result<std::string> credential_namespace;  // or the namespace error
  std::shared_ptr<account_storage::CredentialStore> store;
};

WorkspaceContext workspace_context(const platform::App& app);

// 7 to 1,023 bytes: "member-" then only ASCII letters, digits, "-", "_", "%".
bool valid_scope(std::string_view scope);

// The scope's file names inside the member directory.
struct Paths {
  std::string directory;
  std::string sealed, sealed_backup, sealed_pending;
  std::string plain, plain_backup, plain_pending;
};
Paths paths(std::string member_directory, std::string_view scope);

// The workspace directory (created with its parents), or for a scope the
// member directory inside it (created when missing).
Result<std::string> workspace_directory(const WorkspaceContext& context, const std::optional<std::string>& scope);

// The stored workspace text, or nullopt when there is none (or the sealed
// file cannot be opened). With as_json, a large sealed text is also given
// there as a JSON string value, written while it was being decrypted (see
// read_sealed).
Result<std::optional<std::string>> load_workspace(const WorkspaceContext& context, WorkspaceLock& lock,
                                                  const std::optional<std::string>& scope,
                                                  std::optional<Json>* as_json = nullptr);

// Checks and stores data exactly as given. With replaced, the backup that
// the save drops is held open there (see commit_pending): its blocks are
// freed when the caller closes it.
Result<void> save_workspace(const WorkspaceContext& context, WorkspaceLock& lock, std::string_view data,
                            const std::optional<std::string>& scope, UniqueFd* replaced = nullptr);

// Removes the sample workspace files and the member directory; the key stays.
Result<void> purge_workspaces(const WorkspaceContext& context, WorkspaceLock& lock);

}  // namespace rilo::workspace_cache
