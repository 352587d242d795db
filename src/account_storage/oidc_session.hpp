#pragma once
// The sign-in session lock and the session generation, both process-wide.
//
// Session lock: one mutex with no data that native sign-in, refresh,
// sign-out and pairing re-authentication hold for their whole blocking
// task, so such tasks in one process run one after another. Taking it
// waits. If a holder's task fails while holding it (an exception unwinds
// through the guard), the lock is poisoned and every later attempt fails
// with "Secure sign-in storage is unavailable." until the program restarts.
//
// Session generation: a counter starting at 0 that native sign-out advances
// (before it waits for the session lock). Work captures it on the command
// thread and checks it at its checkpoints, so that work started before a
// sign-out cannot finish after it. Sequentially consistent atomics; never
// reset, never stored.
//
// Lock order, outermost first: session lock, "account-session.lock",
// "oidc-session.lock".

#include <cstdint>
#include <optional>
#include <type_traits>

#include "common/guarded.hpp"
#include "common/result.hpp"

namespace rilo::account_storage::oidc_session {

std::uint64_t current_generation();
// Native sign-out: advances the counter by one.
void advance_generation();
bool is_current(std::uint64_t captured_generation);
// Success while the captured value is current, else "ACCOUNT_SESSION_CHANGED".
Result<void> check(std::uint64_t captured_generation);

struct SessionToken {};
// Holding one of these is holding the session lock.
using Guard = Guarded<SessionToken>::Lock;

// Waits for the session lock; "Secure sign-in storage is unavailable." once
// poisoned.
Result<Guard> lock();

}  // namespace rilo::account_storage::oidc_session
