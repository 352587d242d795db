/*
 * Ends idle save sessions from a detached background thread. Each turn turns the weak reference
 * into a strong one only for its own duration, so the thread cannot prolong the registry's life
 * while it sleeps.
 */
#include "original_save/save_expiry.hpp"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

namespace rilo::original_save {

bool run_expiry_turn(const std::weak_ptr<Guarded<SaveRegistry>>& registry, const ExpiryClock& now,
                     const NoticeSink& notify) {
  auto strong = registry.lock();
  if (!strong) return false;
  auto locked = strong->lock();
  // A lock that cannot be taken still returns true, because false would end the thread for good.
  if (!locked) return true;
  auto notices = (*locked)->expire(now());
  if (!notices.empty()) notify(std::move(notices));
  return true;
}

void start_expiry_thread(std::weak_ptr<Guarded<SaveRegistry>> registry, ExpiryClock now, NoticeSink notify,
                         std::chrono::milliseconds interval) {
  // The std::thread constructor reports a failed launch by throwing std::system_error.
  try {
    std::thread([registry = std::move(registry), now = std::move(now), notify = std::move(notify), interval] {
      for (;;) {
        std::this_thread::sleep_for(interval);
        if (!run_expiry_turn(registry, now, notify)) return;
      }
    }).detach();
  } catch (const std::system_error&) {
    std::fputs("fatal: failed to spawn the save expiry thread\n", stderr);
    std::abort();
  }
}

}  // namespace rilo::original_save
