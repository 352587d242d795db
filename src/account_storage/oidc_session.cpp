/*
 * Holds the process-wide sign-out counter and session mutex. The two are independent: advancing
 * the counter takes no lock, so it can happen while a task holds the mutex, and that task's next
 * check then fails.
 */
#include "account_storage/oidc_session.hpp"

#include <atomic>

#include "account_storage/account_storage.hpp"

namespace rilo::account_storage::oidc_session {
namespace {

std::atomic<std::uint64_t> generation{0};

Guarded<SessionToken>& session_mutex() {
  static Guarded<SessionToken> mutex;
  return mutex;
}

}  // namespace

std::uint64_t current_generation() { return generation.load(std::memory_order_seq_cst); }

void advance_generation() { generation.fetch_add(1, std::memory_order_seq_cst); }

bool is_current(std::uint64_t captured_generation) { return captured_generation == current_generation(); }

// With 3 captured, one advance makes the counter 4 and this check fails.
Result<void> check(std::uint64_t captured_generation) {
  if (!is_current(captured_generation)) return fail(std::string(account_storage::kSessionChanged));
  return {};
}

Result<Guard> lock() {
  auto guard = session_mutex().lock();
  if (!guard) return fail(std::string(account_storage::kStorageUnavailable));
  return std::move(*guard);
}

}  // namespace rilo::account_storage::oidc_session
