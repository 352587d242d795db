// libFuzzer target for the save recovery journal's records: the record
// reader on its own, and the start-up scan over a journal holding the input
// as a record, in a private folder with one real staging file.
//
// Input: one mode byte, then the record text. Mode bit 0 runs the scan.
// In the text, "$ROOT" stands for the private folder, "$PDEV" and "$PINO"
// for its "dest" folder's device and inode numbers, "$FDEV" and "$FINO" for
// those of the staging file in it, so that seeds can name them.
//
// Besides memory and undefined-behaviour errors and escaping exceptions, it
// checks: a record that reads also writes, and what it writes reads back to
// the same text; the scan removes the staging file only when the record
// names that very file in that very folder and its writer is gone, and then
// removes the record too; a notice is the retained message of this record,
// which then stays with the staging file; nothing outside the private folder
// is ever touched (records naming another folder are not scanned).

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "original_save/recovery.hpp"

namespace {

using namespace rilo;
using namespace rilo::original_save;

void require(bool condition) {
  if (!condition) __builtin_trap();
}

constexpr std::string_view kStagingName = ".rilo-original-0123456789abcdef0123456789abcdef.part";

struct Sandbox {
  std::string root, journal, destination, staging, record;

  Sandbox() {
    char templ[] = "/dev/shm/rilo-fuzz-journal-XXXXXX";
    char fallback[] = "/tmp/rilo-fuzz-journal-XXXXXX";
    char* made = mkdtemp(templ);
    if (!made) made = mkdtemp(fallback);
    if (!made) __builtin_trap();
    char* resolved = realpath(made, nullptr);
    root = resolved;
    free(resolved);
    journal = root + "/journal";
    destination = root + "/dest";
    staging = destination + "/" + std::string(kStagingName);
    record = journal + "/" + std::string(kStagingName) + ".json";
    if (mkdir(journal.c_str(), 0700) != 0 || mkdir(destination.c_str(), 0700) != 0) __builtin_trap();
  }
  ~Sandbox() {
    unlink(record.c_str());
    unlink(staging.c_str());
    rmdir(journal.c_str());
    rmdir(destination.c_str());
    rmdir(root.c_str());
  }
};

Sandbox& sandbox() {
  static Sandbox* box = [] {
    static Sandbox made;
    return &made;
  }();
  return *box;
}

bool exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

void write_file(const std::string& path, std::string_view text) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  require(fd >= 0);
  require(write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()));
  close(fd);
}

void replace_all(std::string& text, std::string_view from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// The text with the placeholders filled in (the staging file made anew
// first when an earlier scan removed it).
std::string expand(std::string_view input, struct stat& parent_status, struct stat& staging_status) {
  Sandbox& box = sandbox();
  if (!exists(box.staging)) write_file(box.staging, "partial");
  require(stat(box.staging.c_str(), &staging_status) == 0 && stat(box.destination.c_str(), &parent_status) == 0);
  std::string text(input);
  replace_all(text, "$ROOT", box.root);
  replace_all(text, "$PDEV", std::to_string(parent_status.st_dev));
  replace_all(text, "$PINO", std::to_string(parent_status.st_ino));
  replace_all(text, "$FDEV", std::to_string(staging_status.st_dev));
  replace_all(text, "$FINO", std::to_string(staging_status.st_ino));
  return text;
}

// record is nullptr when the text does not read as a record.
void check_scan(const RecoveryRecord* record, std::string_view text, const struct stat& parent_status,
                const struct stat& staging_status) {
  Sandbox& box = sandbox();
  write_file(box.record, text);

  auto notices = prepare_journal(box.journal);
  require(notices.has_value());
  const bool staging_left = exists(box.staging);
  const bool record_left = exists(box.record);

  if (!record) require(staging_left && record_left && notices->empty());  // skipped silently
  if (!staging_left) {
    // Removed: so the record proved it.
    require(record->parent == box.destination && record->temporary == kStagingName);
    require(identity_of(parent_status) == (FileIdentity{record->parent_device, record->parent_inode}));
    require(identity_of(staging_status) == (FileIdentity{record->file_device, record->file_inode}));
    require(static_cast<std::int32_t>(record->writer_pid) > 0 && kill(static_cast<pid_t>(record->writer_pid), 0) != 0);
    require(!record_left && notices->empty());
  }
  if (!notices->empty()) {
    require(notices->size() == 1);
    require(notices->front() == "Partial cleanup could not complete. Recovery record retained at " + box.record);
    require(record_left && staging_left);
  }
  unlink(box.record.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size == 0) return 0;
  const unsigned mode = bytes[0];
  struct stat parent_status {
  }, staging_status{};
  const std::string text =
      expand(std::string_view(reinterpret_cast<const char*>(bytes) + 1, size - 1), parent_status, staging_status);

  auto record = parse_record(text);
  if (record.has_value()) {
    auto written = serialize_record(*record);
    require(written.has_value());
    auto again = parse_record(*written);
    require(again.has_value());
    auto reserialized = serialize_record(*again);
    require(reserialized.has_value() && *reserialized == *written);
  }

  if ((mode & 1) && text.size() <= kRecordSizeLimit) {
    // Unreadable records are skipped by the scan; readable ones are scanned
    // only when they name the private folder (or nothing that exists).
    const std::string& root = sandbox().root;
    if (!record.has_value()) {
      check_scan(nullptr, text, parent_status, staging_status);
    } else if ((record->parent == root || record->parent.starts_with(root + "/")) &&
               record->parent.find("/..") == std::string::npos) {
      check_scan(&*record, text, parent_status, staging_status);
    }
  }
  return 0;
}
