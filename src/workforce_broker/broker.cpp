/*
 * Signs a user in, renews the session by rotating refresh tokens, and signs out, with the API
 * issuing grants and the vault keeping the refresh token. start() records an attempt, finish()
 * exchanges it for a grant and refresh() renews that grant; checked_grant() vets a grant before it
 * reaches the vault or the State. The State lock is held across requests, so start(), cancel() and
 * sign_out() advance the generation before locking, which lets a running start() or finish()
 * notice that it was superseded. pending and recovery carry unfinished rotations from one call to
 * the next.
 */
#include "workforce_broker/broker.hpp"

#include <cmath>

#include "common/base64.hpp"
#include "common/crypto.hpp"
#include "common/hex.hpp"

namespace rilo::workforce_broker {
namespace {

core::BrokerError lock_broken() {
  return core::BrokerError::local("SECURE_STORAGE_UNAVAILABLE",
                                  "Secure sign-in is unavailable. Restart Rilo and try again.");
}
core::BrokerError start_invalid() {
  return core::BrokerError::local("AUTH_START_INVALID", "Sign-in could not start. Try again.");
}
core::BrokerError canceled() {
  return core::BrokerError::local("SIGN_IN_CANCELED", "Sign-in was canceled. Start again.");
}
core::BrokerError attempt_missing() {
  return core::BrokerError::local("AUTH_ATTEMPT_MISSING", "This sign-in expired. Start again.");
}
// Shares its code with attempt_missing(); only the message tells the two apart.
core::BrokerError code_mismatch() {
  return core::BrokerError::local("AUTH_ATTEMPT_MISSING", "Request a new email code.");
}
core::BrokerError google_expired() {
  return core::BrokerError::local("AUTH_ATTEMPT_EXPIRED", "Google sign-in expired. Start again.");
}
core::BrokerError grant_invalid() {
  return core::BrokerError::local("AUTH_RESPONSE_INVALID", "Sign-in could not be verified. Try again.");
}
core::BrokerError needs_verification() {
  return core::BrokerError::local("SIGN_IN_NEEDS_VERIFICATION", "Sign-in needs verification. Try again.");
}
core::BrokerError providers_invalid() {
  return core::BrokerError::local("AUTH_UNAVAILABLE", "Sign-in is unavailable. Try again.");
}

// Counted from the moment the start reply arrived: an attempt started at 1000 is expired from
// 601000 on.
constexpr std::int64_t kGoogleAttemptLifetimeMs = 600000;
constexpr std::int64_t kMaxGrantLifetimeMs = 900000;
// A token this close to its expiry is renewed rather than handed out.
constexpr std::int64_t kFreshMarginMs = 60000;
// Caps the age of an answer from memory. For a grant adopted at 0 that expires at 900000 it agrees
// with the margin above: 839999 is still answered from memory, 840000 is not.
constexpr std::int64_t kMemoryAnswerWindowMs = 839999;
constexpr std::size_t kMaxAccessTokenBytes = 16384;

// The member of an object, or nullptr (also when the value is no object).
const Json* member(const Json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// The pointer refers into the given value, so it must not outlive that value.
const std::string* string_member(const Json& value, const char* key) {
  const Json* m = member(value, key);
  return m && m->is_string() ? m->get_ptr<const std::string*>() : nullptr;
}

bool base64url_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool base64url_text(std::string_view text) {
  for (char c : text)
    if (!base64url_char(c)) return false;
  return true;
}

// An API error whose status says the API or the network may simply be
// struggling; everything else means the session itself must be looked at.
bool transient(const core::BrokerError& error) {
  if (error.kind() != core::BrokerError::Kind::Api) return false;
  // An error without a status counts as 0 and is transient only with the network code below.
  auto status = error.status().value_or(0);
  if (status == 429 || status == 408 || status >= 500) return true;
  return status == 0 && error.code() == "AUTH_NETWORK_UNAVAILABLE";
}

}  // namespace

// ---- Results ------------------------------------------------------------------

Json AccessGrant::to_json() const {
  Json out = Json::object();
  out["accessToken"] = access_token;
  out["expiresAt"] = expires_at;
  return out;
}

// Members without a value are left out rather than written as null; a routed answer therefore
// holds "route" alone.
Json StartReply::to_json() const {
  Json out = Json::object();
  out["route"] = route;
  if (attempt_id) out["attemptId"] = *attempt_id;
  if (url) out["url"] = *url;
  return out;
}

// Makes the grant the current session, with the session id read from its access token and now as
// the start of the memory window. A fresh grant also settles any doubt a failed refresh left,
// hence the cleared flag. pending and recovery are left to the caller.
AccessGrant State::adopt(const Grant& grant, std::int64_t now) {
  session = Session{grant.access_token, grant.refresh_token, session_id(grant.access_token), grant.expires_at, now};
  needs_server_check = false;
  return AccessGrant{grant.access_token, grant.expires_at};
}

void State::reset() {
  attempt.reset();
  finished_attempt.reset();
  session.reset();
  pending.reset();
  recovery.reset();
  needs_server_check = false;
}

// ---- Helpers ------------------------------------------------------------------

bool valid_uuid(std::string_view text) {
  // Digits per group; with the four dashes a match is exactly 36 characters long.
  static constexpr std::size_t groups[] = {8, 4, 4, 4, 12};
  std::size_t pos = 0;
  for (std::size_t i = 0; i < 5; ++i) {
    if (i > 0) {
      if (pos >= text.size() || text[pos] != '-') return false;
      ++pos;
    }
    for (std::size_t n = 0; n < groups[i]; ++n, ++pos)
      if (pos >= text.size() || !is_hex_digit(text[pos])) return false;
  }
  // Rejects trailing text after the last group.
  return pos == text.size();
}

// Decodes the segment between the first and second dot as JSON and takes its "jti". Any step that
// fails gives nullopt, which callers treat as a session that cannot be bound.
std::optional<std::string> session_id(std::string_view access_token) {
  auto first = access_token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view rest = access_token.substr(first + 1);
  // Without a second dot, find gives npos and the whole rest is the payload.
  std::string_view payload = rest.substr(0, rest.find('.'));
  while (!payload.empty() && payload.back() == '=') payload.remove_suffix(1);
  auto bytes = base64url_decode(payload);
  if (!bytes) return std::nullopt;
  auto json = parse_json(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!json) return std::nullopt;
  const std::string* jti = string_member(*json, "jti");
  if (!jti || !valid_uuid(*jti)) return std::nullopt;
  return *jti;
}

// Turns a reply into a Grant only when every member has the expected form, so later steps can save
// and compare the tokens without checking again. Every failure gives the same error.
BrokerResult<Grant> checked_grant(const Json& reply, std::int64_t now) {
  const std::string* access = string_member(reply, "accessToken");
  const std::string* refresh = string_member(reply, "refreshToken");
  const Json* expires = member(reply, "expiresAt");
  if (!access || !refresh || !expires) return std::unexpected(grant_invalid());

  if (access->size() > kMaxAccessTokenBytes) return std::unexpected(grant_invalid());
  std::size_t segments = 0;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = access->find('.', start);
    // On the last segment dot is npos, which as a count takes the rest of the text.
    std::string_view segment = std::string_view(*access).substr(start, dot == std::string::npos ? dot : dot - start);
    // An empty segment fails here, so "a..c" and "a.b." are both rejected.
    if (segment.empty() || !base64url_text(segment)) return std::unexpected(grant_invalid());
    ++segments;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (segments != 3) return std::unexpected(grant_invalid());

  if (!valid_session_secret(*refresh)) return std::unexpected(grant_invalid());

  if (!expires->is_number()) return std::unexpected(grant_invalid());
  double at = expires->get<double>();
  if (!std::isfinite(at)) return std::unexpected(grant_invalid());
  // The expiry must lie after now and at most 900000 ms ahead: with now at 1000000, 1000000 is
  // refused and 1900000 accepted.
  if (!(static_cast<double>(now) < at && at <= static_cast<double>(now + kMaxGrantLifetimeMs)))
    return std::unexpected(grant_invalid());
  // The range check above keeps the value small enough for this conversion; a fraction is dropped,
  // so 1500000.9 becomes 1500000.
  return Grant{*access, *refresh, static_cast<std::int64_t>(std::trunc(at))};
}

// Only success or failure counts; the body of the reply is ignored. Callers that are cleaning up
// discard the result, while signing out depends on it.
BrokerResult<void> revoke(Api& api, const std::string& refresh_token) {
  Json body = Json::object();
  body["refreshToken"] = refresh_token;
  auto reply = api.post("signout", body);
  if (!reply) return std::unexpected(std::move(reply).error());
  return {};
}

// Derived from the token alone, so repeating a recovery for the same token sends the same nonce.
std::string refresh_nonce(std::string_view refresh_token) {
  // Part of the hashed text: changing it changes the nonce of every token, including one whose
  // recovery is still being retried.
  std::string text = "rilo-workforce-refresh-request-v1:";
  text.append(refresh_token);
  auto digest = sha256(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  return base64url_encode(digest);
}

// Asks which refresh features the API offers. The three provider flags must be present as
// booleans, but their values are not used here.
BrokerResult<Readiness> readiness(Api& api) {
  auto reply = api.get("providers");
  if (!reply) return std::unexpected(std::move(reply).error());
  for (const char* required : {"google", "email", "microsoft"}) {
    const Json* flag = member(*reply, required);
    if (!flag || !flag->is_boolean()) return std::unexpected(providers_invalid());
  }
  Readiness out;
  for (auto [key, target] : {std::pair{"refreshRecovery", &out.recovery}, {"refreshSessionBinding", &out.binding}}) {
    const Json* flag = member(*reply, key);
    // An absent feature flag is accepted and leaves the default of Readiness; a present one must
    // be a boolean.
    if (!flag) continue;
    if (!flag->is_boolean()) return std::unexpected(providers_invalid());
    *target = flag->get<bool>();
  }
  // Binding is carried by the recoverable request, so it makes no sense without recovery.
  if (out.binding && !out.recovery) return std::unexpected(providers_invalid());
  return out;
}

// Exchanges the token through the recoverable endpoint. It changes neither State nor vault, so the
// caller decides whether the recovery is kept for another try.
BrokerResult<Grant> recoverable(Api& api, const Recovery& recovery, std::int64_t now) {
  Json body = Json::object();
  body["refreshToken"] = recovery.refresh_token;
  body["nonce"] = recovery.nonce;
  if (recovery.expected_session_id) body["expectedSessionId"] = *recovery.expected_session_id;
  auto reply = api.post("refresh-recoverable", body);
  if (!reply) return std::unexpected(std::move(reply).error());
  Grant grant = TRY(checked_grant(*reply, now));
  // Compares optionals: a new token without a readable id is nullopt and so fails against an
  // expected id too.
  if (recovery.expected_session_id && session_id(grant.access_token) != recovery.expected_session_id)
    return std::unexpected(needs_verification());
  return grant;
}

// ---- Broker -------------------------------------------------------------------

BrokerResult<Broker::Locked> Broker::lock() {
  auto locked = state_.lock();
  if (!locked) return std::unexpected(lock_broken());
  return std::move(*locked);
}

BrokerResult<State> Broker::state_for_testing() {
  auto state = TRY(lock());
  return *state;
}

// Marks the state as broken while holding its lock, so tests can reach the error path of lock().
void Broker::poison_for_testing() {
  if (auto state = state_.lock()) state->poison();
}

BrokerResult<StartReply> Broker::start(Api& api, const StartRequest& request, const Now& now) {
  // Before the lock, because a finish() in progress holds it during its requests and must see the
  // change.
  const std::uint64_t generation = advance_generation();
  auto state = TRY(lock());
  // Dropped before anything is checked, so even a start that fails ends the previous attempt. The
  // session is untouched.
  state->attempt.reset();
  state->deferred_error.reset();

  if (!valid_session_secret(request.verifier)) return std::unexpected(start_invalid());

  const bool google = request.method == SignInMethod::Google;
  Json body = Json::object();
  body["method"] = google ? "google" : "email";
  body["surface"] = "desktop";
  body["verifier"] = request.verifier;
  if (request.email) body["email"] = *request.email;
  if (request.routed && !google) body["routing"] = "auto";
  Json reply = TRY(api.post("start", body));

  // A cancel, a sign-out or another start came in during the request, so its reply must not become
  // the current attempt.
  if (generation_.load() != generation) return std::unexpected(canceled());

  if (request.routed && !google) {
    const std::string* route = string_member(reply, "route");
    // The API sent this address to another provider. No attempt is stored; the caller gets only
    // the route.
    if (route && (*route == "microsoft" || *route == "google")) return StartReply{*route, std::nullopt, std::nullopt};
  }

  const std::string* id = string_member(reply, "id");
  if (!id || !valid_uuid(*id)) return std::unexpected(start_invalid());

  std::optional<std::string> url;
  // Fails before the attempt is stored when the reply has no acceptable consent address.
  if (google) url = TRY(google_consent_url(member(reply, "url"), request.google_accounts_host));

  // Keeps the generation of this start, against which finish() detects a later cancel.
  state->attempt = Attempt{*id, request.verifier, now(), generation, google};
  return StartReply{google ? "google" : "email", *id, std::move(url)};
}

BrokerResult<std::optional<AccessGrant>> Broker::finish(Api& api, Vault& vault, const std::string& attempt_id,
                                                        const std::optional<std::string>& code, const Now& now) {
  auto state = TRY(lock());

  // A repeated finish for a completed attempt gets the current tokens again instead of a second
  // exchange.
  if (state->finished_attempt == attempt_id && state->session)
    return AccessGrant{state->session->access_token, state->session->expires_at};

  if (!state->attempt || state->attempt->id != attempt_id) return std::unexpected(attempt_missing());
  // A copy, since state->attempt is reset below while these values are still in use.
  const Attempt attempt = *state->attempt;
  if (generation_.load() != attempt.generation) {
    state->attempt.reset();
    return std::unexpected(canceled());
  }

  if (attempt.google) {
    if (now() >= attempt.started + kGoogleAttemptLifetimeMs) {
      state->attempt.reset();
      return std::unexpected(google_expired());
    }
    // Google attempts finish without a code and email attempts need one. A mismatch keeps the
    // attempt, so the call can be repeated correctly.
    if (code) return std::unexpected(code_mismatch());
  } else if (!code) {
    return std::unexpected(code_mismatch());
  }

  Json body = Json::object();
  body["id"] = attempt.id;
  body["verifier"] = attempt.verifier;
  if (code) body["code"] = *code;
  auto reply = api.post("exchange", body);
  if (!reply) {
    // The user has not finished the Google consent yet; the web client asks
    // again later.
    if (attempt.google && refused(reply.error())) return std::optional<AccessGrant>();
    // The attempt stays in place, so a mistyped code or a network failure can be followed by
    // another try.
    return std::unexpected(std::move(reply).error());
  }
  Grant grant = TRY(checked_grant(*reply, now()));

  // Nothing is saved yet, so revoking the new grant is enough to undo the exchange.
  if (generation_.load() != attempt.generation) {
    (void)revoke(api, grant.refresh_token);
    state->attempt.reset();
    return std::unexpected(canceled());
  }

  // Read before save() replaces it, so that the old session can be revoked afterwards. A failed
  // read only means there is nothing to revoke.
  std::optional<std::string> previous;
  if (auto saved = vault.read()) previous = std::move(*saved);

  // A grant that cannot be saved is given back rather than used from memory alone.
  if (auto saved = vault.save(grant.refresh_token); !saved) {
    (void)revoke(api, grant.refresh_token);
    return std::unexpected(core::BrokerError::storage(saved.error()));
  }

  if (generation_.load() != attempt.generation) {
    // A cancel arrived while the token was being saved: take the sign-in back.
    auto cleared = vault.clear_current(grant.refresh_token, std::nullopt);
    (void)revoke(api, grant.refresh_token);
    state->attempt.reset();
    if (!cleared) {
      core::BrokerError error = core::BrokerError::storage(cleared.error());
      // The cancel() that advanced the generation may be waiting for the lock; it finds the error
      // here and reports it too.
      state->deferred_error = error;
      return std::unexpected(std::move(error));
    }
    return std::unexpected(canceled());
  }

  // The comparison matters: revoking an equal token would end the session just created.
  if (previous && *previous != grant.refresh_token) (void)revoke(api, *previous);
  // An unsaved grant of the earlier session must go, or the next refresh would try to rotate it
  // into the vault.
  if (state->pending) {
    std::string superseded = state->pending->grant.refresh_token;
    state->pending.reset();
    (void)revoke(api, superseded);
  }
  state->recovery.reset();
  state->attempt.reset();
  state->finished_attempt = attempt_id;
  return std::optional<AccessGrant>(state->adopt(grant, now()));
}

BrokerResult<void> Broker::cancel(Api& api, Vault& vault, const std::optional<std::string>& attempt_id) {
  // Advanced before waiting for the lock, so a finish() that is running takes its own sign-in
  // back.
  advance_generation();
  auto state = TRY(lock());
  state->attempt.reset();

  // Handed over once: a finish() that could not clear the vault left it, and the next cancel
  // succeeds or fails on its own.
  if (state->deferred_error) {
    core::BrokerError error = std::move(*state->deferred_error);
    state->deferred_error.reset();
    return std::unexpected(std::move(error));
  }

  // An empty finished_attempt never equals an id, so only the attempt that produced a sign-in gets
  // here.
  if (attempt_id && state->finished_attempt == attempt_id && state->session) {
    // The sign-in completed while the user cancelled: undo it.
    std::string token = state->session->refresh_token;
    // Uses the session's present token, which a refresh may have rotated since the sign-in. The
    // state is reset even when clearing fails, and the error is returned afterwards.
    auto cleared = vault.clear_current(token, std::nullopt);
    (void)revoke(api, token);
    state->reset();
    if (!cleared) return std::unexpected(core::BrokerError::storage(cleared.error()));
  }
  return {};
}

// Answers from memory when nothing is unfinished or in doubt and the token is fresh enough; force
// skips that. An empty success means that nobody is signed in.
BrokerResult<std::optional<AccessGrant>> Broker::refresh(Api& api, Vault& vault, bool force, const Now& now) {
  auto state = TRY(lock());

  if (!force && !state->needs_server_check && !state->pending && !state->recovery && state->session) {
    std::int64_t t = now();
    if (t + kFreshMarginMs < state->session->expires_at && t - state->session->adopted <= kMemoryAnswerWindowMs)
      return std::optional<AccessGrant>(AccessGrant{state->session->access_token, state->session->expires_at});
  }

  auto result = refresh_locked(*state, api, vault, now);
  // After such a failure the token in memory is no longer handed out until adopt() clears the
  // flag. A transient failure leaves it usable.
  if (!result && !transient(result.error())) state->needs_server_check = true;
  return result;
}

BrokerResult<std::optional<AccessGrant>> Broker::refresh_locked(State& state, Api& api, Vault& vault, const Now& now) {
  // A grant the API handed out whose saving failed last time: save it now
  // instead of spending another token.
  if (state.pending) {
    const Pending pending = *state.pending;
    auto rotated = vault.rotate(pending.previous_refresh_token, pending.grant.refresh_token);
    if (!rotated) {
      // The vault's token changed, so this grant can no longer replace it. After other storage
      // errors the grant stays pending and the next refresh tries to save it again.
      if (core::is_session_changed(rotated.error())) {
        state.pending.reset();
        state.recovery.reset();
      }
      return std::unexpected(core::BrokerError::storage(rotated.error()));
    }
    state.pending.reset();
    state.recovery.reset();
    std::int64_t t = now();
    AccessGrant granted = state.adopt(pending.grant, t);
    // The saved grant may have aged meanwhile; when it is too close to expiry, go on and renew it.
    if (t + kFreshMarginMs < granted.expires_at) return std::optional<AccessGrant>(granted);
  }

  std::optional<std::string> expected;
  // May be empty even with a session, when its access token held no readable id.
  if (state.session) expected = state.session->session_id;

  std::optional<Grant> grant;
  std::string previous;

  // A recovery left by an earlier failed call is repeated with its own token and nonce, without
  // reading the vault or asking for readiness.
  if (!state.recovery) {
    auto saved = vault.read();
    if (!saved) return std::unexpected(core::BrokerError::storage(saved.error()));
    if (!*saved) {
      // An empty vault is an ordinary signed-out state only when memory holds no session either.
      if (state.session) return std::unexpected(needs_verification());
      return std::optional<AccessGrant>();
    }
    const std::string token = std::move(**saved);

    Readiness ready = TRY(readiness(api));
    // Another window or copy of the program rotated the token: only a
    // session-bound recovery can prove that it continues this session.
    if (state.session && token != state.session->refresh_token && !(expected && ready.binding))
      return std::unexpected(needs_verification());
    if (ready.recovery) {
      // Stored before the request, so a lost reply can be followed by the same request. Without
      // binding no session id is expected or checked.
      state.recovery = Recovery{token, refresh_nonce(token), ready.binding ? expected : std::nullopt};
    } else {
      Json body = Json::object();
      body["refreshToken"] = token;
      Json reply = TRY(api.post("refresh", body));
      grant = TRY(checked_grant(reply, now()));
      // The token the vault must still hold when the new one replaces it below.
      previous = token;
    }
  }

  if (!grant) {
    const Recovery recovery = *state.recovery;
    auto first = recoverable(api, recovery, now());
    if (first) {
      grant = std::move(*first);
      previous = recovery.refresh_token;
    } else if (refused(first.error())) {
      state.recovery.reset();
      // Only a bound recovery may move on to another saved token, because the id proves that it is
      // the same session.
      if (!recovery.expected_session_id) return std::unexpected(std::move(first).error());
      auto saved = vault.read();
      if (!saved) return std::unexpected(core::BrokerError::storage(saved.error()));
      // With nothing saved, or still the refused token, there is nothing newer to try and the
      // refusal stands.
      if (!*saved || **saved == recovery.refresh_token) return std::unexpected(std::move(first).error());
      // The saved token moved on meanwhile; continue from that one.
      const std::string token = std::move(**saved);
      // Replaces the refused recovery, so a transient failure of this second try is resumed by the
      // next call. There is no third try.
      state.recovery = Recovery{token, refresh_nonce(token), recovery.expected_session_id};
      auto second = recoverable(api, *state.recovery, now());
      if (!second) {
        if (refused(second.error()) || second.error().code() == "SIGN_IN_NEEDS_VERIFICATION") state.recovery.reset();
        return std::unexpected(std::move(second).error());
      }
      grant = std::move(*second);
      previous = token;
    } else {
      // Other failures, such as a network error, keep the recovery for the next refresh.
      if (first.error().code() == "SIGN_IN_NEEDS_VERIFICATION") state.recovery.reset();
      return std::unexpected(std::move(first).error());
    }
  }

  // Commit: remember the grant until the vault has it.
  state.pending = Pending{*grant, previous};
  // The API has already issued the new token, so losing it here could lose the session; pending
  // keeps it until this succeeds.
  auto rotated = vault.rotate(previous, grant->refresh_token);
  if (!rotated) {
    if (core::is_session_changed(rotated.error())) {
      state.pending.reset();
      state.recovery.reset();
    }
    return std::unexpected(core::BrokerError::storage(rotated.error()));
  }
  state.pending.reset();
  state.recovery.reset();
  return std::optional<AccessGrant>(state.adopt(*grant, now()));
}

BrokerResult<void> Broker::sign_out(Api& api, Vault& vault, const Now& now) {
  // Stops a sign-in in progress from storing a session after this sign-out.
  advance_generation();
  auto state = TRY(lock());
  state->attempt.reset();
  return sign_out_locked(*state, api, vault, now);
}

// Revokes at the API first, clears the vault next and resets memory last. An early error return
// leaves the state in place for another try.
BrokerResult<void> Broker::sign_out_locked(State& state, Api& api, Vault& vault, const Now& now) {
  std::optional<std::string> live;
  std::optional<std::string> expected;
  if (state.session) {
    live = state.session->refresh_token;
    expected = state.session->session_id;
  }

  if (state.pending) {
    const Pending pending = *state.pending;
    TRY(revoke(api, pending.grant.refresh_token));
    // Names both tokens, since the vault may hold either one after a rotation that reported
    // failure.
    auto cleared = vault.clear_current(pending.previous_refresh_token, pending.grant.refresh_token);
    if (!cleared) return std::unexpected(core::BrokerError::storage(cleared.error()));
    state.reset();
    return {};
  }

  // The token to revoke and clear, and a second one the vault may hold.
  std::string target;
  std::string current;
  std::optional<std::string> second;
  bool use_recovery = false;
  bool diverged = false;

  if (state.recovery) {
    current = state.recovery->refresh_token;
    // live is set exactly when there is a session, so the dereference is reached only with a
    // value.
    diverged = state.session && current != *live;
    use_recovery = true;
  } else {
    auto saved = vault.read();
    if (!saved) return std::unexpected(core::BrokerError::storage(saved.error()));
    if (!*saved) {
      // Nothing is saved, so the token in memory is revoked as far as possible and its failure
      // does not stop the sign-out.
      if (live) (void)revoke(api, *live);
      state.reset();
      return {};
    }
    current = std::move(**saved);
    diverged = state.session && current != *live;
    Readiness ready = TRY(readiness(api));
    // The saved token cannot be shown to belong to this session, so nothing is revoked or cleared.
    if (diverged && !(expected && ready.binding)) return std::unexpected(needs_verification());
    if (ready.recovery) {
      state.recovery = Recovery{current, refresh_nonce(current), ready.binding ? expected : std::nullopt};
      use_recovery = true;
    }
  }
  target = current;

  if (use_recovery) {
    // Exchanges the token first, so that the newest one of the session is what gets revoked.
    auto grant = recoverable(api, *state.recovery, now());
    if (grant) {
      state.recovery.reset();
      state.pending.reset();
      // The new token is the one to revoke, but the vault was not rotated, so current stays the
      // first token to clear.
      target = grant->refresh_token;
      second = grant->refresh_token;
    } else if (refused(grant.error())) {
      // Without divergence a refusal falls through, and the saved token is revoked and cleared
      // directly.
      state.recovery.reset();
      if (diverged) {
        // The vault holds another session's token: leave it alone.
        if (live) (void)revoke(api, *live);
        state.reset();
        return {};
      }
    } else {
      // The recovery stays stored, so the next sign-out repeats it with the same nonce.
      return std::unexpected(std::move(grant).error());
    }
  }

  // A failure returns before the vault is touched, so the saved token is not forgotten while it
  // may still be valid.
  TRY(revoke(api, target));
  auto cleared = vault.clear_current(current, second);
  if (!cleared) return std::unexpected(core::BrokerError::storage(cleared.error()));
  state.reset();
  return {};
}

}  // namespace rilo::workforce_broker

namespace rilo::workforce_broker {

// Accepts exactly 43 base64url characters without padding. Applied both to the verifier given to
// start() and to the refresh token of each grant.
bool valid_session_secret(std::string_view text) {
  if (text.size() != 43) return false;
  for (char c : text)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
  return true;
}

}  // namespace rilo::workforce_broker
