#pragma once
// The workforce sign-in broker: the one in-memory owner of the sign-in
// attempt and of the current session of this process.
//
//   start   asks the API for an attempt (e-mail code or Google consent);
//   finish  exchanges the attempt for a grant, saves its refresh token in
//           the vault and adopts it as the session;
//   cancel  abandons the attempt (and undoes a sign-in that completed while
//           the user cancelled);
//   refresh hands out a fresh access token, from memory while it is fresh,
//           otherwise by rotating the refresh token through the API;
//   sign_out revokes the live refresh token and removes it from the vault.
//
// Access tokens live only in memory; refresh tokens live in memory and in the
// vault and never leave the broker. Every operation holds the state lock
// from start to end, API calls and vault work included, so the operations of
// one process run one at a time. start, cancel and sign_out advance the
// generation before they wait for the lock, which tells a start or finish
// still waiting for the API that it was overtaken ("SIGN_IN_CANCELED").
// Other windows and copies of the program meet this one only in the vault.
//
// Thread-safe; every operation blocks (network, credential store).

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/guarded.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "core/broker_error.hpp"
#include "workforce_broker/api.hpp"
#include "workforce_broker/vault.hpp"

namespace rilo::workforce_broker {

template <class T>
using BrokerResult = Expected<T, core::BrokerError>;

// UTC wall time in milliseconds since the Unix epoch.
using Now = std::function<std::int64_t()>;

enum class SignInMethod { Email, Google };

struct Attempt {
  std::string id;
  std::string verifier;
  std::int64_t started = 0;
  std::uint64_t generation = 0;
  bool google = false;
};

struct Grant {
  std::string access_token;
  std::string refresh_token;
  std::int64_t expires_at = 0;
};

struct Session {
  std::string access_token;
  std::string refresh_token;
  std::optional<std::string> session_id;
  std::int64_t expires_at = 0;
  std::int64_t adopted = 0;
};

// A grant from the API whose saving in the vault is not confirmed yet, and
// the refresh token that was spent to obtain it.
struct Pending {
  Grant grant;
  std::string previous_refresh_token;
};

// A recoverable refresh about to be sent or sent without a saved result yet.
// Sending it again is safe: same token, same nonce.
struct Recovery {
  std::string refresh_token;
  std::string nonce;
  std::optional<std::string> expected_session_id;
};

// {"accessToken", "expiresAt"} for the web client.
struct AccessGrant {
  std::string access_token;
  std::int64_t expires_at = 0;
  Json to_json() const;
  bool operator==(const AccessGrant&) const = default;
};

// {"route", "attemptId"?, "url"?}; route is "email", "google" or "microsoft".
struct StartReply {
  std::string route;
  std::optional<std::string> attempt_id;
  std::optional<std::string> url;
  Json to_json() const;
};

struct State {
  std::optional<Attempt> attempt;
  std::optional<std::string> finished_attempt;
  std::optional<Session> session;
  std::optional<Pending> pending;
  std::optional<Recovery> recovery;
  std::optional<core::BrokerError> deferred_error;
  bool needs_server_check = false;

  // Makes the grant the session, adopted at `now`.
  AccessGrant adopt(const Grant& grant, std::int64_t now);
  // Forgets the attempt and the session; keeps deferred_error.
  void reset();
};

struct StartRequest {
  SignInMethod method = SignInMethod::Email;
  std::optional<std::string> email;
  // A routed e-mail start lets the API send the user to another provider.
  bool routed = false;
  // 43 characters of unpadded base64url, made fresh for every start.
  std::string verifier;
  // The only host a Google consent address may name.
  std::string google_accounts_host;
};

class Broker {
 public:
  BrokerResult<StartReply> start(Api& api, const StartRequest& request, const Now& now);
  BrokerResult<std::optional<AccessGrant>> finish(Api& api, Vault& vault, const std::string& attempt_id,
                                                  const std::optional<std::string>& code, const Now& now);
  BrokerResult<void> cancel(Api& api, Vault& vault, const std::optional<std::string>& attempt_id);
  BrokerResult<std::optional<AccessGrant>> refresh(Api& api, Vault& vault, bool force, const Now& now);
  BrokerResult<void> sign_out(Api& api, Vault& vault, const Now& now);

  std::uint64_t generation() const { return generation_.load(); }

  // Test seams: a copy of the state, and a way to break the state lock as a
  // failing holder would.
  BrokerResult<State> state_for_testing();
  void poison_for_testing();

 private:
  using Locked = Guarded<State>::Lock;
  BrokerResult<Locked> lock();
  std::uint64_t advance_generation() { return generation_.fetch_add(1) + 1; }

  BrokerResult<std::optional<AccessGrant>> refresh_locked(State& state, Api& api, Vault& vault, const Now& now);
  BrokerResult<void> sign_out_locked(State& state, Api& api, Vault& vault, const Now& now);

  std::atomic<std::uint64_t> generation_{0};
  Guarded<State> state_;
};

// ---- Helpers ----------------------------------------------------------------

// Five "-"-separated groups of 8, 4, 4, 4 and 12 hexadecimal digits (either
// case), any version.
bool valid_uuid(std::string_view text);

// The "jti" of the access token's payload when it is a UUID.
std::optional<std::string> session_id(std::string_view access_token);

// The grant of an API reply, checked: a three-segment base64url access token
// of at most 16384 bytes, a 43-character refresh token and an expiry after
// now and at most 15 minutes ahead.
BrokerResult<Grant> checked_grant(const Json& reply, std::int64_t now);

// The Google consent address of a start reply's "url", checked: https, the
// Google accounts host, no port, no credentials, the consent path and no
// fragment.
BrokerResult<std::string> google_consent_url(const Json* url, std::string_view google_accounts_host);

// POST "signout" for the refresh token; the reply is ignored.
BrokerResult<void> revoke(Api& api, const std::string& refresh_token);

// Unpadded base64url SHA-256 over "rilo-workforce-refresh-request-v1:" and
// the token.
std::string refresh_nonce(std::string_view refresh_token);

struct Readiness {
  bool recovery = false;
  bool binding = false;
};
// GET "providers": whether the API offers recoverable refreshes and binds
// them to the session.
BrokerResult<Readiness> readiness(Api& api);

// POST "refresh-recoverable" and check the grant, including that it
// continues the expected session when one was named.
BrokerResult<Grant> recoverable(Api& api, const Recovery& recovery, std::int64_t now);

}  // namespace rilo::workforce_broker
