#pragma once
// Shared state that serialises workspace-cache work.

namespace rilo {

struct WorkspaceLock {};

}  // namespace rilo
