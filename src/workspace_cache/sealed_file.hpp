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

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "account_storage/credential_store.hpp"
#include "common/bytes.hpp"
#include "common/result.hpp"
#include "workspace_cache/workspace_lock.hpp"

namespace rilo::workspace_cache {

inline constexpr std::string_view kStorageUnavailable = "Secure workspace storage is unavailable.";
inline constexpr std::string_view kKeyInvalid = "Workspace cache key is invalid.";
inline constexpr std::string_view kEncryptionUnavailable = "Workspace cache encryption is unavailable.";
inline constexpr std::size_t kSealedHeaderSize = 18;
inline constexpr std::size_t kSealedOverhead = 34;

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

// Replaces dir/current crash-safely with bytes: writes dir/pending (created
// or truncated), flushes it, copies the old dir/current (if any) over
// dir/backup, renames pending over current and flushes the directory. The
// first failure returns the OS error text; current is then untouched. Used
// for ".sealed" files and the unscoped sample workspace alike.
Result<void> replace_file(int dir_fd, const std::string& pending, const std::string& current,
                          const std::string& backup, ByteView bytes);

}  // namespace rilo::workspace_cache
