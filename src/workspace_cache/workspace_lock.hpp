#pragma once
// Shared state that serialises workspace-cache work. Every workspace command
// holds this lock for its whole file work; the value it guards is the
// in-memory slot of the workspace key: empty at start, filled by the first
// command that needs the key, never cleared (purging the files keeps it).
//
// If a holder fails while holding it, the lock is broken and every later
// command answers "poisoned lock: another task failed inside".
//
//   auto held = workspace_lock.lock();
//   if (!held) return fail(std::string(kWorkspaceLockBroken));
//   std::optional<WorkspaceKey>& slot = **held;

#include <array>
#include <cstdint>
#include <optional>

#include "common/guarded.hpp"

namespace rilo::workspace_cache {

using WorkspaceKey = std::array<std::uint8_t, 32>;

struct WorkspaceLock : Guarded<std::optional<WorkspaceKey>> {};

}  // namespace rilo::workspace_cache
