#pragma once
// The workspace key and the sealed file format.
//
// Key: 32 random bytes kept in the credential store under the credential
// namespace and the account "rilo-workspace-cache-key-v1", as unpadded
// URL-safe Base64 (43 characters); never in a file. Once read or created it
// stays in the WorkspaceLock's key slot for the rest of the run. A stored
// key that does not decode to 32 bytes is never replaced by the program.
//
// Sealed file (plaintext length + 34 bytes):
//
//   offset  length  content
//   0       4       "RLWC"
//   4       1       "1" (format version)
//   5       1       0x00
//   6       12      nonce, fresh random bytes for every sealing
//   18      n       AES-256-GCM ciphertext of the workspace text
//   18 + n  16      AES-256-GCM tag
//
// The scope text is the associated data: a file opens only under the scope
// it was sealed for.
//
// All of this runs on a task-pool worker while the caller holds the
// WorkspaceLock.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "account_storage/credential_store.hpp"
#include "common/bytes.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "common/unique_fd.hpp"
#include "workspace_cache/workspace_lock.hpp"

namespace rilo::workspace_cache {

inline constexpr std::string_view kStorageUnavailable = "Secure workspace storage is unavailable.";
inline constexpr std::string_view kKeyInvalid = "Workspace cache key is invalid.";
inline constexpr std::string_view kEncryptionUnavailable = "Workspace cache encryption is unavailable.";
// Something other than a file (a FIFO, a device, a directory) sits at a
// workspace file's name.
inline constexpr std::string_view kNotRegularFile =
    "Rilo could not use a workspace file because it is not a regular file.";
inline constexpr std::size_t kSealedHeaderSize = 18;
inline constexpr std::size_t kSealedOverhead = 34;
// The longest sealed file a workspace of the storage limit can give.
inline constexpr std::size_t kMaxSealedSize = 15 * 1024 * 1024 + kSealedOverhead;

// The key from the slot, else from the store (created there when the store
// has none). credential_namespace carries the namespace or its error, which
// is returned unchanged.
Result<WorkspaceKey> workspace_cache_key(const Result<std::string>& credential_namespace,
                                         const std::shared_ptr<account_storage::CredentialStore>& store,
                                         std::optional<WorkspaceKey>& slot);

Result<Bytes> seal(const WorkspaceKey& key, std::string_view scope, std::string_view plaintext);

// The workspace text, or nullopt when the bytes are not a sealed file that
// opens under this key and scope to UTF-8 text.
std::optional<std::string> open_sealed(const WorkspaceKey& key, std::string_view scope, ByteView file);

// Opens dir/name for reading. The open never waits (a FIFO at that name
// answers at once) and what it opened must be a regular file: otherwise
// "Rilo could not use a workspace file because it is not a regular file.".
// Other failures are the OS error text.
Result<UniqueFd> open_for_reading(int dir_fd, const std::string& name);

// Creates dir/name afresh for writing (default permissions): whatever is at
// that name first (a leftover file, a symbolic link, a second hard link to
// someone's file, a FIFO) is removed, never followed or written, and the
// file is then created exclusively. Failures are the OS error text.
Result<UniqueFd> create_afresh(int dir_fd, const std::string& name);

// open_sealed on dir/name, reading it straight into the text's own buffer
// and decrypting it there. nullopt also when the file cannot be read or is
// longer than a sealed workspace can be; the not-a-regular-file failure of
// open_for_reading when something else sits at that name.
//
// With as_json, a text of 1 MiB or more that opens is also written as a
// JSON string value (see JsonStringWriter) into *as_json, on a second
// thread while it is being decrypted; nothing is put there otherwise.
Result<std::optional<std::string>> read_sealed(int dir_fd, const std::string& name, const WorkspaceKey& key,
                                               std::string_view scope, std::optional<Json>* as_json = nullptr);

// Writes dir/pending (created afresh, see create_afresh) with write(fd),
// then flushes it to stable storage. The file is closed on every path. File
// failures are the OS error text.
Result<void> write_pending(int dir_fd, const std::string& pending, const std::function<Result<void>(int fd)>& write);

// Moves a flushed dir/pending into place crash-safely: the previous
// dir/current, if any, becomes dir/backup and pending becomes current, then
// the directory is flushed. The current name never goes missing: where the
// file system can swap two names atomically, pending and current are swapped
// and the old text is renamed over backup (no 15 MiB copy); elsewhere the old
// text is copied to backup (copy_to_backup) before pending is renamed over current. A
// failure returns the OS error text and leaves the previous text current;
// only when the final flush of the directory fails does current already
// hold the new text. With replaced, the backup that the commit drops is held
// open there, so that its blocks are freed when the caller closes it rather
// than by the rename: a few milliseconds for a 15 MiB file on ext4, which the
// caller can spend after answering.
Result<void> commit_pending(int dir_fd, const std::string& pending, const std::string& current,
                            const std::string& backup, UniqueFd* replaced = nullptr);

// The copying step of commit_pending where names cannot be swapped: copies
// dir/current to dir/backup, which is created afresh. Failures are those of
// open_for_reading and create_afresh, and the OS error text.
Result<void> copy_to_backup(int dir_fd, const std::string& current, const std::string& backup);

// Seals plaintext straight into dir/pending (in pieces, without a second
// buffer of the workspace's size), then commits it over dir/current with
// dir/backup as above. Sealing failures are the sealing messages, file
// failures the OS error text. With before_commit, that runs once the pending
// file is flushed; its failure removes the pending file and is returned.
// replaced is commit_pending's.
Result<void> write_sealed(int dir_fd, const std::string& pending, const std::string& current, const std::string& backup,
                          const WorkspaceKey& key, std::string_view scope, std::string_view plaintext,
                          const std::function<Result<void>()>& before_commit = {}, UniqueFd* replaced = nullptr);

}  // namespace rilo::workspace_cache
