/*
 * Writes, reads back and acts on the small JSON records that let a later start remove staging
 * files left by a process that died. Recovery::record takes identities from open descriptors,
 * flushes the record and returns a Recovery that also holds the record file's own identity.
 * cleanup_in checks against those identities and unlinks the staging file before the record, so a
 * crash in between still leaves a record to finish from. prepare_journal reaches the same cleanup
 * for records found on disk, once their name, mode, owner, content and writer process pass its
 * filters.
 */
#include "original_save/recovery.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <iterator>

#include "common/hex.hpp"
#include "common/json.hpp"
#include "common/random.hpp"
#include "common/sys.hpp"
#include "common/utf8.hpp"

namespace rilo::original_save {
namespace {

constexpr const char* kRetainedPrefix = "Partial cleanup could not complete. Recovery record retained at ";

std::string join_path(const std::string& directory, const std::string& name) {
  if (!directory.empty() && directory.back() == '/') return directory + name;
  return directory + "/" + name;
}

// ".rilo-original-" + 32 hex digits of either case + ".part.json".
bool is_record_name(const std::string& name) {
  // The exact length comes first because the subtractions below rely on it: 15 characters of
  // prefix, 32 digits and 10 of suffix make 57, so the digit loop runs over positions 15 to 46.
  if (name.size() != kRecordNameLength) return false;
  if (name.compare(0, kStagingPrefix.size(), kStagingPrefix) != 0) return false;
  std::string_view suffix = ".part.json";
  if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
  for (std::size_t i = kStagingPrefix.size(); i < name.size() - suffix.size(); ++i)
    if (!is_hex_digit(name[i])) return false;
  return true;
}

// The bound is inclusive: with max 255, 255 passes and 256 gives nullopt, as do negative numbers,
// fractions and values that are not numbers. Callers can therefore narrow the result to the type
// behind max without losing bits.
std::optional<std::uint64_t> unsigned_field(const Json& value, std::uint64_t max) {
  if (!value.is_number_unsigned()) {
    // A non-negative integer may have been stored as signed by the reader.
    if (!value.is_number_integer() || value.get<std::int64_t>() < 0) return std::nullopt;
  }
  std::uint64_t n = value.get<std::uint64_t>();
  if (n > max) return std::nullopt;
  return n;
}

// Birth time in nanoseconds since the epoch; nullopt for a time before the
// epoch or too far ahead to count in 64 bits.
std::optional<std::uint64_t> birth_ns(const sys::BirthTime& birth) {
  constexpr std::uint64_t kBillion = 1000000000;
  if (birth.seconds < 0 || birth.nanoseconds >= kBillion) return std::nullopt;
  const auto seconds = static_cast<std::uint64_t>(birth.seconds);
  // Dividing before multiplying keeps the test itself from overflowing. With 709,551,615
  // nanoseconds the quotient is 18,446,744,073, so that many seconds still fit and give exactly
  // 2^64 - 1; with one nanosecond more the quotient drops by one and the same seconds are refused.
  if (seconds > (~std::uint64_t{0} - birth.nanoseconds) / kBillion) return std::nullopt;
  return seconds * kBillion + birth.nanoseconds;
}

// The stamp of an open file, each part where its file system keeps it.
void take_stamp(int fd, RecoveryRecord& record) {
  if (auto birth = sys::birth_time_at(fd, ""); birth && *birth) record.file_birth_ns = birth_ns(**birth);
  if (auto generation = sys::inode_generation(fd)) record.file_generation = *generation;
}

// Whether the staging name in dir_fd is the recorded file by its stamp. The
// parts are read from one open descriptor, so they all come from the file
// whose identity is checked here. Nothing to compare: true.
bool stamp_matches(int dir_fd, const RecoveryRecord& record) {
  if (!record.file_birth_ns && !record.file_generation) return true;
  // The name may stand for something else by now. O_NOFOLLOW refuses a link, O_NONBLOCK keeps a
  // FIFO from blocking the open, and O_NOCTTY keeps a terminal from becoming the controlling one.
  auto file = sys::open_at(dir_fd, record.temporary, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (!file) return false;
  auto status = sys::fstat(file->get());
  if (!status || !S_ISREG(status->st_mode) ||
      identity_of(*status) != FileIdentity{record.file_device, record.file_inode})
    return false;
  RecoveryRecord found;
  take_stamp(file->get(), found);
  // Only recorded parts are compared, but a recorded part that can no longer be read counts as a
  // mismatch, because an empty optional never equals a filled one.
  if (record.file_birth_ns && found.file_birth_ns != record.file_birth_ns) return false;
  if (record.file_generation && found.file_generation != record.file_generation) return false;
  return true;
}

}  // namespace

std::string new_staging_name() { return std::string(kStagingPrefix) + random_id() + std::string(kStagingSuffix); }

FileIdentity identity_of(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

Result<UniqueFd> open_directory(const std::string& path) {
  // System calls take a path up to its first NUL, so "/a\0b" would open "/a" instead of failing.
  if (path.find('\0') != std::string::npos) return fail("The chosen save directory is unavailable.");
  auto fd = sys::open_directory(path);
  if (!fd) return fail("The chosen save directory is unavailable.");
  return std::move(*fd);
}

Result<struct stat> stat_at(int dir_fd, const std::string& name) {
  if (name.find('\0') != std::string::npos) return fail("Original staging identity is unavailable.");
  auto st = sys::stat_at(dir_fd, name);
  if (!st) return fail("Original staging identity is unavailable.");
  return *st;
}

Result<std::string> serialize_record(const RecoveryRecord& record) {
  // JSON strings hold Unicode, so a path with other bytes could not be read back as the same path.
  // Recovery::record fails for such a directory and removes the record file again.
  if (!valid_utf8(record.parent) || !valid_utf8(record.temporary)) return fail("Original recovery record is invalid.");
  Json json = Json::object();
  json["version"] = record.version;
  json["parent"] = record.parent;
  json["parent_device"] = record.parent_device;
  json["parent_inode"] = record.parent_inode;
  json["temporary"] = record.temporary;
  json["file_device"] = record.file_device;
  json["file_inode"] = record.file_inode;
  if (record.file_birth_ns) json["file_birth_ns"] = *record.file_birth_ns;
  if (record.file_generation) json["file_generation"] = *record.file_generation;
  json["writer_pid"] = record.writer_pid;
  return to_json_text(json);
}

Result<RecoveryRecord> parse_record(std::string_view text) {
  auto parsed = parse_json(text, 8);
  if (!parsed) return fail("Original recovery record is invalid.");
  const Json& json = *parsed;
  auto invalid = [] { return fail("Original recovery record is invalid."); };
  if (!json.is_object()) return invalid();
  static constexpr std::string_view kRequired[] = {"version",   "parent",      "parent_device", "parent_inode",
                                                   "temporary", "file_device", "file_inode",    "writer_pid"};
  static constexpr std::string_view kStamp[] = {"file_birth_ns", "file_generation"};
  for (auto key : kRequired)
    if (!json.contains(key)) return invalid();
  // An unknown key refuses the whole record, so a key added to serialize_record must be added here
  // too, or prepare_journal would skip the new records.
  for (const auto& [key, value] : json.items()) {
    (void)value;
    if (std::find(std::begin(kRequired), std::end(kRequired), key) == std::end(kRequired) &&
        std::find(std::begin(kStamp), std::end(kStamp), key) == std::end(kStamp))
      return invalid();
  }

  constexpr std::uint64_t kU64Max = ~std::uint64_t{0};
  RecoveryRecord record;
  auto version = unsigned_field(json["version"], 255);
  auto parent_device = unsigned_field(json["parent_device"], kU64Max);
  auto parent_inode = unsigned_field(json["parent_inode"], kU64Max);
  auto file_device = unsigned_field(json["file_device"], kU64Max);
  auto file_inode = unsigned_field(json["file_inode"], kU64Max);
  auto writer_pid = unsigned_field(json["writer_pid"], 0xFFFFFFFFu);
  if (!version || !parent_device || !parent_inode || !file_device || !file_inode || !writer_pid) return invalid();
  if (!json["parent"].is_string() || !json["temporary"].is_string()) return invalid();
  record.version = static_cast<std::uint8_t>(*version);
  record.parent = json["parent"].get<std::string>();
  record.parent_device = *parent_device;
  record.parent_inode = *parent_inode;
  record.temporary = json["temporary"].get<std::string>();
  record.file_device = *file_device;
  record.file_inode = *file_inode;
  record.writer_pid = static_cast<std::uint32_t>(*writer_pid);
  if (json.contains("file_birth_ns")) {
    // A stamp key that is present but malformed fails the record. Treating it as absent would let
    // stamp_matches fall back to identity alone, which a reused inode number can satisfy.
    record.file_birth_ns = unsigned_field(json["file_birth_ns"], kU64Max);
    if (!record.file_birth_ns) return invalid();
  }
  if (json.contains("file_generation")) {
    auto generation = unsigned_field(json["file_generation"], 0xFFFFFFFFu);
    if (!generation) return invalid();
    record.file_generation = static_cast<std::uint32_t>(*generation);
  }
  return record;
}

std::string Recovery::retained_message() const { return kRetainedPrefix + path_; }

// The identities and the stamp are read from the two descriptors, not from the names. The
// directory must be an absolute path, since prepare_journal skips a record whose parent does not
// begin with a slash.
Result<Recovery> Recovery::record(const std::string& journal_dir, const std::string& directory, int directory_fd,
                                  const std::string& temporary, int file_fd) {
  auto directory_status = sys::fstat(directory_fd);
  if (!directory_status) return fail("Save directory changed.");
  auto file_status = sys::fstat(file_fd);
  if (!file_status) return fail("Original staging is unavailable.");

  RecoveryRecord record;
  record.version = 1;
  record.parent = directory;
  FileIdentity parent = identity_of(*directory_status);
  record.parent_device = parent.device;
  record.parent_inode = parent.inode;
  record.temporary = lossy_utf8(temporary);
  FileIdentity file = identity_of(*file_status);
  record.file_device = file.device;
  record.file_inode = file.inode;
  take_stamp(file_fd, record);
  record.writer_pid = static_cast<std::uint32_t>(sys::process_id());

  std::string path = join_path(journal_dir, temporary + std::string(kRecordSuffix));
  // O_EXCL refuses a record that already exists, so the unlink after a failure removes a file this
  // call created. Mode 0600 is also what the scan expects: it skips records with any group or
  // other permission bit.
  auto record_fd = sys::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!record_fd) return fail("Original recovery record could not be created.");

  // From here on a failure removes the half-made record again.
  auto written = [&]() -> Result<FileIdentity> {
    // TRY here returns from the lambda alone, so a failure still reaches the unlink below instead
    // of leaving record() at once.
    std::string text = TRY(serialize_record(record));
    if (!sys::write_all(record_fd->get(), as_bytes(text)))
      return fail("Original recovery record could not be written.");
    // The contents are flushed before the directory entry that leads to them. Both must reach the
    // disk, or a power loss could leave a staging file with no usable record.
    if (!sys::full_flush(record_fd->get())) return fail("Original recovery record could not be persisted.");
    UniqueFd journal_fd = TRY(open_directory(journal_dir));
    if (!sys::flush_directory(journal_fd.get())) return fail("Original recovery directory could not be persisted.");
    auto record_status = sys::fstat(record_fd->get());
    if (!record_status) return fail("Original recovery identity is unavailable.");
    return identity_of(*record_status);
  }();
  if (!written) {
    record_fd->reset();
    (void)sys::unlink_at(AT_FDCWD, path);
    return fail(written.error());
  }
  record_fd->reset();
  return Recovery(std::move(path), std::move(record), *written);
}

Result<void> Recovery::verify_partial(int dir_fd) const {
  auto directory_status = sys::fstat(dir_fd);
  if (!directory_status || identity_of(*directory_status) != FileIdentity{record_.parent_device, record_.parent_inode})
    return fail(retained_message());
  if (record_.temporary.find('\0') != std::string::npos) return fail(retained_message());
  auto file_status = sys::stat_at(dir_fd, record_.temporary);
  if (!file_status || !S_ISREG(file_status->st_mode) ||
      identity_of(*file_status) != FileIdentity{record_.file_device, record_.file_inode})
    return fail(retained_message());
  if (!stamp_matches(dir_fd, record_)) return fail(retained_message());
  return {};
}

Result<void> Recovery::cleanup_in(int dir_fd) const {
  if (record_.temporary.find('\0') != std::string::npos) return fail(retained_message());
  auto staging = sys::stat_at(dir_fd, record_.temporary);
  // Only ENOENT means the staging file is already gone, for example after a crash between the two
  // unlinks, and lets the record be removed on its own. Any other error goes on to verify_partial,
  // which looks the name up again.
  if (staging || staging.error() != ENOENT) {
    TRY(verify_partial(dir_fd));
    if (!sys::unlink_at(dir_fd, record_.temporary)) return fail(retained_message());
  }
  // The path could name a different file by now, so the record must still have the identity seen
  // when this Recovery was made; otherwise it stays and is reported.
  auto record_status = sys::stat_at(AT_FDCWD, path_);
  if (!record_status || !S_ISREG(record_status->st_mode) || identity_of(*record_status) != record_identity_)
    return fail(retained_message());
  if (!sys::unlink_at(AT_FDCWD, path_)) return fail(retained_message());
  return {};
}

Result<std::vector<std::string>> prepare_journal(const std::string& journal_dir) {
  if (journal_dir.find('\0') != std::string::npos || !sys::create_directories(journal_dir))
    return fail("Original recovery directory is unavailable.");
  auto status = sys::stat_at(AT_FDCWD, journal_dir);
  if (!status) return fail("Original recovery directory is unavailable.");
  if (!S_ISDIR(status->st_mode) || status->st_uid != sys::effective_uid())
    return fail("Original recovery directory is not owned by this user.");

  // Work on a descriptor from here on, so that a directory swapped after the
  // check above is never the one protected or listed.
  auto journal_fd = sys::open_directory(journal_dir);
  if (!journal_fd) {
    if (journal_fd.error() == ELOOP || journal_fd.error() == ENOTDIR)
      return fail("Original recovery directory is not owned by this user.");
    return fail("Original recovery directory is unavailable.");
  }
  auto opened = sys::fstat(journal_fd->get());
  if (!opened || identity_of(*opened) != identity_of(*status))
    return fail("Original recovery directory is not owned by this user.");
  if (!sys::fchmod(journal_fd->get(), 0700)) return fail("Original recovery directory could not be protected.");

  auto reader = sys::DirectoryReader::open(journal_fd->get());
  if (!reader) return fail("Original recovery records are unavailable.");

  std::vector<std::string> notices;
  std::size_t seen = 0;
  for (;;) {
    auto entry = reader->next();
    if (entry && !entry->has_value()) break;
    // Each result other than the end counts, whatever its name: 128 are accepted and the 129th
    // ends the scan. Ending it this way drops the notices gathered so far, though cleanups already
    // done stand.
    if (++seen > kJournalEntryLimit) return fail("Original recovery needs review before another save.");
    if (!entry) return fail("Original recovery record is unavailable.");
    const std::string& name = **entry;

    // Entries dropped by the tests from here to the writer check stay on disk without a notice. A
    // notice is given only for a record that passes them all and then cannot be cleaned up.
    if (!valid_utf8(name) || !is_record_name(name)) continue;
    auto entry_status = sys::stat_at(journal_fd->get(), name);
    if (!entry_status || !S_ISREG(entry_status->st_mode)) continue;
    if (entry_status->st_size > static_cast<off_t>(kRecordSizeLimit)) continue;
    if ((entry_status->st_mode & 077) != 0) continue;
    if (entry_status->st_uid != sys::effective_uid()) continue;
    auto record_fd = sys::open_at(journal_fd->get(), name, O_RDONLY | O_NOFOLLOW);
    if (!record_fd) continue;
    // The file read must be the file whose status was just checked.
    auto read_status = sys::fstat(record_fd->get());
    if (!read_status || identity_of(*read_status) != identity_of(*entry_status)) continue;
    auto bytes = sys::read_to_end(record_fd->get(), kRecordSizeLimit + 1);
    if (!bytes) continue;
    auto record = parse_record(as_text(*bytes));
    if (!record) continue;
    if (record->version != 1) continue;
    // The name minus its 5-character suffix is the 52-character staging name whose shape
    // is_record_name has proven. Requiring the record to repeat it means cleanup_in can unlink
    // only a plain staging name, never a path with a slash.
    if (record->temporary != name.substr(0, name.size() - kRecordSuffix.size())) continue;
    if (record->parent.empty() || record->parent.front() != '/') continue;
    // Zero and negative ids make kill address process groups or many processes instead of one. A
    // stored 4294967295 becomes -1 here and is skipped.
    auto pid = static_cast<std::int32_t>(record->writer_pid);
    if (pid <= 0) continue;
    auto probe = sys::signal_zero(pid);
    // ESRCH is the sole answer that proves the writer gone. If its id has been reused by another
    // process, the record waits for a later scan.
    if (probe || probe.error() != ESRCH) continue;  // alive, or not ours to judge

    Recovery recovery(join_path(journal_dir, name), std::move(*record), identity_of(*entry_status));
    // A parent that cannot be opened, perhaps on a disk not mounted now, keeps its record and
    // produces a notice, so a later scan can try again.
    auto parent_fd = open_directory(recovery.data().parent);
    if (!parent_fd || !recovery.cleanup_in(parent_fd->get())) notices.push_back(recovery.retained_message());
  }
  return notices;
}

}  // namespace rilo::original_save
