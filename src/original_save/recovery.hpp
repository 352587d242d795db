#pragma once
// The save recovery journal. Every staging file a save creates in a user's
// directory is announced first by a small record in a private journal
// directory: the destination directory and the staging file with their
// identities (device and inode numbers), the staging file's stamp (below)
// and the writer's process id. If the
// program dies mid-save, the next start's scan (prepare_journal) finds the
// record, makes sure the writer is gone, proves that directory and staging
// file are still the very objects the record names, and only then removes
// the staging file and the record. Whatever cannot be proven is left on disk
// and reported.
//
// An inode number alone does not prove a file: once the staging file is
// deleted, the next file created in that directory often gets the same
// number. So the record also keeps the staging file's stamp, what a reused
// inode number does not repeat, each part where the file system keeps it:
//   "file_birth_ns"    birth time (statx), nanoseconds since the epoch
//   "file_generation"  inode generation (FS_IOC_GETVERSION)
// The generation matters most: the birth time comes from a clock that
// advances in ticks, so a file created within the same tick as the deleted
// one has the same birth time. A record without either key (written before
// stamps were kept, or on a file system with neither) proves the file by
// identity alone.
//
// Nothing here locks: callers serialise access (the save registry's mutex).

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "common/unique_fd.hpp"

namespace rilo::original_save {

inline constexpr std::string_view kStagingPrefix = ".rilo-original-";
inline constexpr std::string_view kStagingSuffix = ".part";
inline constexpr std::string_view kRecordSuffix = ".json";
inline constexpr std::size_t kStagingNameLength = 52;
inline constexpr std::size_t kRecordNameLength = 57;
inline constexpr std::size_t kJournalEntryLimit = 128;
inline constexpr std::size_t kRecordSizeLimit = 16384;

// ".rilo-original-" + 32 random lower-case hex digits + ".part".
std::string new_staging_name();

// A file's identity: the (device, inode) pair of its status.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};
FileIdentity identity_of(const struct stat& st);

// Opens path read-only as a directory, refusing a symbolic link at the last
// component. Fails with "The chosen save directory is unavailable.".
Result<UniqueFd> open_directory(const std::string& path);
// The status of name in dir_fd, never following a symbolic link. Fails with
// "Original staging identity is unavailable.".
Result<struct stat> stat_at(int dir_fd, const std::string& name);

struct RecoveryRecord {
  std::uint8_t version = 1;
  std::string parent;  // absolute, links resolved
  std::uint64_t parent_device = 0;
  std::uint64_t parent_inode = 0;
  std::string temporary;  // the staging file's name inside parent
  std::uint64_t file_device = 0;
  std::uint64_t file_inode = 0;
  std::optional<std::uint64_t> file_birth_ns;  // the stamp, each part where kept
  std::optional<std::uint32_t> file_generation;
  std::uint32_t writer_pid = 0;
};

// Compact JSON, keys in the order of the struct, the stamp's keys only when
// present. Fails when parent or temporary is not valid UTF-8.
Result<std::string> serialize_record(const RecoveryRecord& record);
// The eight required keys with their types, and optionally the stamp's two;
// anything else fails.
Result<RecoveryRecord> parse_record(std::string_view text);

class Recovery {
 public:
  Recovery(std::string path, RecoveryRecord record, FileIdentity record_identity)
      : path_(std::move(path)), record_(std::move(record)), record_identity_(record_identity) {}

  // Writes and flushes the record for a freshly created staging file, then
  // flushes the journal directory.
  static Result<Recovery> record(const std::string& journal_dir, const std::string& directory, int directory_fd,
                                 const std::string& temporary, int file_fd);

  // Proves that dir_fd is the recorded directory and that the staging name
  // in it is the recorded regular file, stamp included. Fails with the
  // retained message.
  Result<void> verify_partial(int dir_fd) const;

  // Removes the staging file (when present and proven) and then the record
  // (when it is still the file this Recovery examined). Fails with the
  // retained message; nothing unproven is removed.
  Result<void> cleanup_in(int dir_fd) const;

  const std::string& path() const { return path_; }
  const RecoveryRecord& data() const { return record_; }
  // "Partial cleanup could not complete. Recovery record retained at <path>"
  std::string retained_message() const;

 private:
  std::string path_;
  RecoveryRecord record_;
  FileIdentity record_identity_;
};

// The start-up scan of one journal directory: creates and protects it, then
// cleans up after every record whose writer is gone. Returns the notices
// (one retained message per record that could not be cleaned up) or the one
// failure that ended the scan.
Result<std::vector<std::string>> prepare_journal(const std::string& journal_dir);

}  // namespace rilo::original_save
