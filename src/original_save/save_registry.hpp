#pragma once
// The in-memory table of save sessions of one kind (originals or exports).
// A session is reserved first (while the save panel is open), then staged
// once a destination was chosen, written chunk by chunk, and finished or
// aborted. At most two sessions exist, at most one per owner (the window
// label that reserved it). A session that an operation works on is taken
// out of the table and put back only when the operation succeeds: every
// failure ends the session, and dropping it cleans up its staging file and
// journal record.
//
// While `blocked` holds messages, new reservations are refused with them;
// running sessions can still be written, finished and aborted. Blocked
// messages only accumulate until the program ends.
//
// Not thread-safe: every operation runs under the owner's mutex (the
// registry lives inside a Guarded). Times are monotonic nanoseconds from the
// application's clock.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/bytes.hpp"
#include "common/result.hpp"
#include "original_save/staged_save.hpp"

namespace rilo::original_save {

using MonotonicNs = std::int64_t;

inline constexpr std::int64_t kSessionIdleSeconds = 120;

enum class SaveVariant { Original, BulkImport, Export };

struct SaveVariantRules {
  SaveLimits limits;
  const char* journal_missing;  // message when the registry has no journal
};
const SaveVariantRules& rules_for(SaveVariant variant);

class SaveRegistry {
 public:
  struct Slot {
    std::string owner;
    std::optional<StagedSave> staged;
    MonotonicNs touched = 0;
  };

  // Scans the journal directory; on success the registry uses it and is
  // blocked by the scan's notices (returned). On failure the registry is
  // blocked by that one message.
  Result<std::vector<std::string>> configure(const std::string& journal_dir);

  Result<std::string> reserve(const std::string& owner, MonotonicNs now);
  Result<void> start(SaveVariant variant, const std::string& owner, const std::string& id,
                     const std::string& destination, const std::string& sha256, std::uint64_t byte_length,
                     MonotonicNs now);
  // `written` as StagedSave::write_chunk's: the chunk is in the file and
  // the write will succeed.
  Result<void> write(const std::string& owner, const std::string& id, ByteView chunk, MonotonicNs now,
                     const std::function<void()>& written = {});
  Result<std::string> finish(const std::string& owner, const std::string& id, MonotonicNs now);
  std::optional<std::string> abort(const std::string& owner, const std::string& id);
  std::vector<std::string> abort_owner(const std::string& owner);
  std::vector<std::string> abort_all();
  std::vector<std::string> expire(MonotonicNs now);

  const std::vector<std::string>& blocked() const { return blocked_; }
  const std::optional<std::string>& journal() const { return journal_; }
  std::size_t session_count() const { return sessions_.size(); }
  const Slot* find(const std::string& id) const;

 private:
  Result<Slot> take_owned(const std::string& owner, const std::string& id, MonotonicNs now);

  std::vector<std::string> blocked_;
  std::optional<std::string> journal_;
  std::unordered_map<std::string, Slot> sessions_;
};

}  // namespace rilo::original_save
