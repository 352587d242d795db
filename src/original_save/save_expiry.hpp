#pragma once
// Background expiry of idle save sessions. One thread per registry wakes
// every interval (5 seconds in the application), ends the sessions left idle
// too long and hands their cleanup notices on. It holds only a weak
// reference to the registry: once the registry is gone, the thread ends at
// its next wake-up without touching anything else. A broken registry lock
// makes it skip the turn.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/guarded.hpp"
#include "original_save/save_registry.hpp"

namespace rilo::original_save {

inline constexpr std::chrono::seconds kExpiryInterval{5};

using ExpiryClock = std::function<MonotonicNs()>;
using NoticeSink = std::function<void(std::vector<std::string>)>;

// One turn: false when the registry no longer exists. Notices are handed on
// while the registry lock is still held.
bool run_expiry_turn(const std::weak_ptr<Guarded<SaveRegistry>>& registry, const ExpiryClock& now,
                     const NoticeSink& notify);

// Starts the detached thread. The program stops if it cannot be created.
void start_expiry_thread(std::weak_ptr<Guarded<SaveRegistry>> registry, ExpiryClock now, NoticeSink notify,
                         std::chrono::milliseconds interval = kExpiryInterval);

}  // namespace rilo::original_save
