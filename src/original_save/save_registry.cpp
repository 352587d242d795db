/*
 * Moves save sessions through a table, from reservation to staging, writing and finish or abort.
 * start, write and finish first take the session's slot out of the table; start and write put it
 * back as their last step, so an early return destroys the slot and its staged save with it.
 * Cleanup is called explicitly where its error must be reported, since the staged save's
 * destructor discards it. Cleanup errors recorded in blocked_ make reserve refuse new sessions,
 * while sessions already in the table carry on.
 */
#include "original_save/save_registry.hpp"

#include "common/random.hpp"

namespace rilo::original_save {
namespace {

constexpr const char* kNoLongerAvailable = "Original save session is no longer available.";
constexpr const char* kChooseDestination = "Choose a Save destination first.";

std::string join_messages(const std::vector<std::string>& messages) {
  std::string out;
  for (const auto& m : messages) {
    if (!out.empty()) out += ' ';
    out += m;
  }
  return out;
}

// Whole seconds from then to now; a clock that seems to run backwards counts
// as no time at all.
std::int64_t elapsed_seconds(MonotonicNs then, MonotonicNs now) {
  if (now <= then) return 0;
  // Integer division drops the fraction: 119,999,999,999 ns counts as 119 seconds, so a session
  // becomes idle only at a full 120.
  return (now - then) / 1'000'000'000;
}

}  // namespace

// The returned reference points to a function-local static and stays valid for the rest of the
// program. The limits are total length, chunk length and whether free space is checked: 100 MiB in
// 1 MiB chunks for originals, 1 GiB in 1 MiB chunks for bulk imports, and 2^53 - 1 bytes in 64 KiB
// chunks for exports.
const SaveVariantRules& rules_for(SaveVariant variant) {
  static const SaveVariantRules original{{104'857'600, 1'048'576, FreeSpaceCheck::No},
                                         "Original recovery journal is unavailable."};
  static const SaveVariantRules bulk{{1'073'741'824, 1'048'576, FreeSpaceCheck::Yes},
                                     "Original recovery journal is unavailable."};
  static const SaveVariantRules exports{{9'007'199'254'740'991, 65'536, FreeSpaceCheck::Yes},
                                        "Export recovery journal is unavailable."};
  switch (variant) {
    case SaveVariant::Original:
      return original;
    case SaveVariant::BulkImport:
      return bulk;
    case SaveVariant::Export:
      return exports;
  }
  // Reached only by a value outside the enumerators.
  return original;
}

Result<std::vector<std::string>> SaveRegistry::configure(const std::string& journal_dir) {
  auto notices = prepare_journal(journal_dir);
  if (!notices) {
    // One message is enough to make reserve refuse everything. journal_ is left untouched, so
    // after a failed first call start has no journal either.
    blocked_ = {notices.error()};
    return fail(notices.error());
  }
  journal_ = journal_dir;
  blocked_ = *notices;
  return *notices;
}

// The pointer leads into the table and dies when the session is taken out, which even a successful
// write does before putting it back.
const SaveRegistry::Slot* SaveRegistry::find(const std::string& id) const {
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : &it->second;
}

// Expiry runs first, so a session that has been idle too long is gone before it can be used again.
// An unknown id and another owner's id give the same message, and a wrong owner leaves the session
// in place.
Result<SaveRegistry::Slot> SaveRegistry::take_owned(const std::string& owner, const std::string& id, MonotonicNs now) {
  (void)expire(now);
  auto it = sessions_.find(id);
  if (it == sessions_.end() || it->second.owner != owner) return fail(kNoLongerAvailable);
  // The slot is moved out before the erase, which would otherwise destroy the staged save and
  // remove its file.
  Slot slot = std::move(it->second);
  sessions_.erase(it);
  return slot;
}

Result<std::string> SaveRegistry::reserve(const std::string& owner, MonotonicNs now) {
  (void)expire(now);
  if (!blocked_.empty()) return fail(join_messages(blocked_));
  bool owner_has_one = false;
  for (const auto& [id, slot] : sessions_) owner_has_one = owner_has_one || slot.owner == owner;
  // Both limits apply: an owner with one session is refused a second even when the table has room,
  // and a third session is refused whoever asks.
  if (sessions_.size() >= 2 || owner_has_one) return fail("Finish or cancel the current original download first.");
  std::string id = random_id();
  // An empty staged value marks a session still waiting for its destination. expire skips such
  // slots, so a save panel may stay open for any length of time.
  sessions_.emplace(id, Slot{owner, std::nullopt, now});
  return id;
}

Result<void> SaveRegistry::start(SaveVariant variant, const std::string& owner, const std::string& id,
                                 const std::string& destination, const std::string& sha256, std::uint64_t byte_length,
                                 MonotonicNs now) {
  // From here the reservation exists only in this local slot. A missing journal or a failed
  // staging therefore ends it, and the owner must reserve again.
  Slot slot = TRY(take_owned(owner, id, now));
  const SaveVariantRules& rules = rules_for(variant);
  if (!journal_) return fail(rules.journal_missing);
  auto staged = StagedSave::new_with_limits(destination, sha256, byte_length, *journal_, rules.limits);
  if (!staged) return fail(staged.error());
  // If the session was already staged, this destroys the earlier staged save, whose destructor
  // cleans up its file. The new one is built in place because StagedSave cannot be assigned.
  slot.staged.reset();
  slot.staged.emplace(std::move(*staged));
  slot.touched = now;
  sessions_.emplace(id, std::move(slot));
  return {};
}

Result<void> SaveRegistry::write(const std::string& owner, const std::string& id, ByteView chunk, MonotonicNs now,
                                 const std::function<void()>& written) {
  Slot slot = TRY(take_owned(owner, id, now));
  // Writing before start has succeeded also uses up the reservation, since the slot is not put
  // back.
  if (!slot.staged) return fail(kChooseDestination);
  StagedSave& staged = *slot.staged;
  if (auto appended = staged.write_chunk(chunk, written); !appended) {
    std::string message = appended.error();
    if (staged.settled()) return fail(message);
    auto cleaned = staged.cleanup();
    if (cleaned) {
      // Settling tells the destructor that the cleanup is done. When cleanup fails the save stays
      // unsettled, so the destructor tries once more as the slot is dropped.
      staged.mark_settled();
      return fail(message);
    }
    blocked_.push_back(cleaned.error());
    return fail(message + " " + cleaned.error());
  }
  // Only a successful chunk restarts the idle time.
  slot.touched = now;
  sessions_.emplace(id, std::move(slot));
  return {};
}

Result<std::string> SaveRegistry::finish(const std::string& owner, const std::string& id, MonotonicNs now) {
  Slot slot = TRY(take_owned(owner, id, now));
  if (!slot.staged) return fail(kChooseDestination);
  StagedSave& staged = *slot.staged;
  Result<std::string> result = staged.finish();
  // Cleanup follows success as well as failure: publishing adds a second name to the file, so the
  // staging name and the journal record still have to go.
  if (!staged.settled()) {
    auto cleaned = staged.cleanup();
    if (cleaned) {
      staged.mark_settled();
    } else if (result) {
      // The file is already published here, so the error names its path along with what could not
      // be cleaned up.
      result = fail("Original saved at " + *result + ". " + cleaned.error());
    } else {
      result = fail(result.error() + " " + cleaned.error());
    }
  }
  slot.staged.reset();  // the session ends here, whatever the outcome
  // The test is on the message text: a failure blocks later reservations only if it contains this
  // phrase, so rewording such messages changes the blocking.
  if (!result && result.error().find("Recovery record retained") != std::string::npos)
    blocked_.push_back(result.error());
  return result;
}

std::optional<std::string> SaveRegistry::abort(const std::string& owner, const std::string& id) {
  auto it = sessions_.find(id);
  // An unknown id counts as already ended, so aborting twice is harmless.
  if (it == sessions_.end()) return std::nullopt;
  if (it->second.owner != owner) return "Original save session belongs to another window.";
  Slot slot = std::move(it->second);
  sessions_.erase(it);
  if (slot.staged && !slot.staged->settled()) {
    auto cleaned = slot.staged->cleanup();
    if (!cleaned) {
      blocked_.push_back(cleaned.error());
      return cleaned.error();
    }
    slot.staged->mark_settled();
  }
  return std::nullopt;
}

std::vector<std::string> SaveRegistry::abort_owner(const std::string& owner) {
  // The ids are copied first because abort erases from the table being walked.
  std::vector<std::string> ids;
  for (const auto& [id, slot] : sessions_)
    if (slot.owner == owner) ids.push_back(id);
  std::vector<std::string> messages;
  for (const auto& id : ids)
    if (auto message = abort(owner, id)) messages.push_back(std::move(*message));
  return messages;
}

std::vector<std::string> SaveRegistry::abort_all() {
  std::vector<std::string> owners;
  // An owner listed twice would do no harm, as the second pass would find no sessions.
  for (const auto& [id, slot] : sessions_) owners.push_back(slot.owner);
  std::vector<std::string> messages;
  for (const auto& owner : owners)
    for (auto& message : abort_owner(owner)) messages.push_back(std::move(message));
  return messages;
}

std::vector<std::string> SaveRegistry::expire(MonotonicNs now) {
  std::vector<std::pair<std::string, std::string>> idle;  // owner, id
  for (const auto& [id, slot] : sessions_)
    if (slot.staged && elapsed_seconds(slot.touched, now) >= kSessionIdleSeconds) idle.emplace_back(slot.owner, id);
  std::vector<std::string> messages;
  for (const auto& [owner, id] : idle)
    if (auto message = abort(owner, id)) messages.push_back(std::move(*message));
  return messages;
}

}  // namespace rilo::original_save
