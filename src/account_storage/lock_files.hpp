#pragma once
// Lock files shared between processes: empty files in the application data
// folder whose only meaning is the exclusive flock on the open file. Their
// content is never read or written; they are never truncated or deleted.
//
//   "account-session.lock"  every workforce vault operation; the outer lock
//                           of the account-choice commands
//   "oidc-session.lock"     native sign-in, refresh and sign-out; the inner
//                           lock of the account-choice commands
//
// A lock is taken once, without waiting: when another open file holds it
// (in this process or another), the caller is told at once that storage is
// busy. When both are needed, "account-session.lock" is taken first.
//
//   auto file = TRY(credential_lock(app, kOidcSessionLockFile));
//   return account_session::with_lock(std::move(file), [&]() -> Result<Token> { ... });
//
// Blocking; call on task-pool workers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "account_storage/account_storage.hpp"
#include "account_storage/oidc_session.hpp"
#include "common/result.hpp"
#include "common/unique_fd.hpp"
#include "platform/app.hpp"

namespace rilo::account_storage {

inline constexpr std::string_view kOidcSessionLockFile = "oidc-session.lock";
inline constexpr std::string_view kAccountSessionLockFile = "account-session.lock";

// An open lock file, not yet locked. Closing it releases any lock taken on
// it. Move-only.
class LockFile {
 public:
  explicit LockFile(UniqueFd fd) : fd_(std::move(fd)) {}
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
};

// Opens directory/file_name for locking: creates the directory and its
// missing parents, refuses anything at that name that is not a regular file
// (a symbolic link, a directory, a device) without touching it, and creates
// the file with permissions 0600 when missing. Every failure is "Secure
// sign-in storage is unavailable.".
Result<LockFile> open_lock_file(const std::string& directory, std::string_view file_name);

// The same in the application data folder, after checking that the build
// has a credential namespace (the namespace error otherwise).
Result<LockFile> credential_lock(const platform::App& app, std::string_view file_name);

}  // namespace rilo::account_storage

namespace rilo::account_storage::account_session {

// Takes the exclusive lock once without waiting; true when taken.
bool try_lock(const account_storage::LockFile& file);

// Runs task while holding the file's lock, then closes the file (releasing
// the lock) whatever the outcome. When the lock is held elsewhere: "Secure
// sign-in storage is busy. Try again shortly." at once. The task returns
// std::expected<T, E>; see account_storage::storage_error for E.
template <class F>
auto with_lock(account_storage::LockFile file, F&& task) -> std::invoke_result_t<F> {
  using R = std::invoke_result_t<F>;
  using E = typename R::error_type;
  account_storage::LockFile held = std::move(file);
  if (!try_lock(held))
    return R(std::unexpect, account_storage::storage_error<E>(std::string(account_storage::kStorageBusy)));
  return std::forward<F>(task)();
}

// The variant of native sign-in and refresh: after locking, the session
// generation captured on the command thread must still be current,
// otherwise "ACCOUNT_SESSION_CHANGED" and the task does not run.
template <class F>
auto with_lock(account_storage::LockFile file, std::uint64_t captured_generation, F&& task) -> std::invoke_result_t<F> {
  using R = std::invoke_result_t<F>;
  using E = typename R::error_type;
  return with_lock(std::move(file), [&]() -> R {
    if (!oidc_session::is_current(captured_generation))
      return R(std::unexpect, account_storage::storage_error<E>(std::string(account_storage::kSessionChanged)));
    return std::forward<F>(task)();
  });
}

}  // namespace rilo::account_storage::account_session

namespace rilo::account_storage::oidc_session {

// The blocking task of native sign-in, refresh and sign-out, in this order:
// take the session lock (waiting); open "oidc-session.lock"; run the task
// under it (checking the captured generation first when one is given);
// close the file; release the session lock. Failures of the first two steps
// come back as they are.
template <class F>
auto run_locked(const platform::App& app, std::optional<std::uint64_t> captured_generation, F&& task)
    -> std::invoke_result_t<F> {
  using R = std::invoke_result_t<F>;
  using E = typename R::error_type;
  auto guard = lock();
  if (!guard) return R(std::unexpect, account_storage::storage_error<E>(guard.error()));
  auto file = account_storage::credential_lock(app, account_storage::kOidcSessionLockFile);
  if (!file) return R(std::unexpect, account_storage::storage_error<E>(file.error()));
  if (captured_generation)
    return account_session::with_lock(std::move(*file), *captured_generation, std::forward<F>(task));
  return account_session::with_lock(std::move(*file), std::forward<F>(task));
}

}  // namespace rilo::account_storage::oidc_session
