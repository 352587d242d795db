#pragma once
// The file-level half of a save session. A StagedSave creates a hidden
// staging file beside the chosen destination (journalled first), takes the
// file's bytes in bounded chunks while hashing them, and on finish proves
// that what is on disk is exactly the declared file (length and SHA-256,
// re-read from disk) before it publishes it under the destination name with
// a hard link, which fails rather than replace anything.
//
// All work goes through a descriptor of the destination directory opened
// without following links; finish re-checks the identities of the directory
// and of the staging file, so a directory swapped or a file replaced in the
// meantime fails the save instead of being written into or published.
//
// Not thread-safe: the save registry's mutex serialises every use. Released
// unsettled (the session ended without a successful cleanup), the staged
// save removes its staging file and journal record itself.

#include <cstdint>
#include <functional>
#include <string>

#include "common/bytes.hpp"
#include "common/crypto.hpp"
#include "common/result.hpp"
#include "common/unique_fd.hpp"
#include "original_save/recovery.hpp"

namespace rilo::original_save {

enum class FreeSpaceCheck { No, Yes };

struct SaveLimits {
  std::uint64_t total_length;
  std::uint64_t chunk_length;
  FreeSpaceCheck free_space;
};

class StagedSave {
 public:
  static Result<StagedSave> new_with_limits(const std::string& destination, const std::string& sha256,
                                            std::uint64_t byte_length, const std::string& journal_dir,
                                            const SaveLimits& limits);

  StagedSave(StagedSave&&) noexcept = default;
  StagedSave& operator=(StagedSave&&) = delete;
  StagedSave(const StagedSave&) = delete;
  ~StagedSave();

  // Appends one chunk at the end of what was written so far. `written` runs
  // once the chunk is in the file, before it is hashed: from there on the
  // write succeeds.
  Result<void> write_chunk(ByteView chunk, const std::function<void()>& written = {});
  // Verifies and publishes; the saved file's full path. Leaves the staging
  // name and the record for the caller's cleanup.
  Result<std::string> finish();

  // Removes the staging name (if still ours) and the journal record.
  Result<void> cleanup() const { return recovery_.cleanup_in(directory_fd_.get()); }
  bool settled() const { return settled_; }
  void mark_settled() { settled_ = true; }

  const std::string& directory() const { return directory_; }
  const std::string& temporary() const { return temporary_; }
  const std::string& name() const { return name_; }
  const Recovery& recovery() const { return recovery_; }
  std::uint64_t written() const { return written_; }

 private:
  StagedSave(std::string directory, std::string expected_sha256, Recovery recovery, std::string temporary,
             std::string name, std::uint64_t expected_length, std::uint64_t chunk_limit, Sha256 hasher,
             UniqueFd directory_fd, UniqueFd file_fd);

  std::string directory_;
  std::string expected_sha256_;
  Recovery recovery_;
  std::string temporary_;
  std::string name_;
  std::uint64_t expected_length_;
  std::uint64_t chunk_limit_;
  std::uint64_t written_ = 0;
  Sha256 hasher_;
  UniqueFd directory_fd_;
  UniqueFd file_fd_;
  bool settled_ = false;
};

}  // namespace rilo::original_save
