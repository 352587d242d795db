// libFuzzer target for everything the sign-in broker reads from outside: the
// API client's answer rules, token grants, access-token payloads, the Google
// consent address, the configured API base address, and whole broker
// sessions against an API whose every answer comes from the input.
//
// Besides memory and undefined-behaviour errors (the sanitizers) and any
// exception (none may escape), it checks what the rest of the program relies
// on: accepted grants have the promised form, errors carry the fixed codes
// and messages, an accepted consent address names the Google consent page,
// the vault only ever holds well-formed refresh tokens and the broker's lock
// is never left broken.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <set>
#include <string>
#include <string_view>

#include "url/url.hpp"
#include "workforce_broker/broker.hpp"
#include "workforce_broker/http_api.hpp"

namespace {

using namespace rilo;
using namespace rilo::workforce_broker;
using rilo::core::BrokerError;

// The first byte of an input, modulo six, picks one check, and the rest of the input is that
// check's data. Each check feeds the data to a broker function, returns quietly when a refusal is
// a proper answer, and calls require on whatever was accepted. The session check goes further: it
// queues the data as API answers, drives one Broker through start, finish, refresh, sign-out and
// cancel, and lets the vault check every secret handed to it. Time is fixed at kNow or moved by
// hand, so an input does not depend on the wall clock.
constexpr std::int64_t kNow = 1'700'000'000'000;

// Traps instead of using assert, so a broken promise still stops the run, and is reported by
// libFuzzer as a crash, in builds that define NDEBUG.
void require(bool condition) {
  if (!condition) __builtin_trap();
}

// Empty text passes, so a caller that needs a length must check it separately, as check_grant
// does.
bool token_alphabet(std::string_view text) {
  for (char c : text)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
  return true;
}

// Takes three header bytes, then text. The first two form a big-endian number reduced to 0..999:
// bytes 1 and 144 give 256 + 144 = 400. In the third, bit 0 picks the path, bit 1 a transport
// failure, bit 2 its kind, bit 3 adds a reference and bit 4 leaves out the body.
void check_classify(std::string_view data) {
  if (data.size() < 3) return;
  const int status = (static_cast<unsigned char>(data[0]) << 8 | static_cast<unsigned char>(data[1])) % 1000;
  const unsigned flags = static_cast<unsigned char>(data[2]);
  data.remove_prefix(3);
  const std::string path = (flags & 1) ? "refresh" : "start";
  const std::string request_id = "9a8b7c6d-1e2f-4a3b-8c4d-5e6f7a8b9c0d";
  ApiOutcome outcome;
  if (flags & 2) {
    outcome = std::unexpected((flags & 4) ? ApiTransportFailure::TimedOut : ApiTransportFailure::Other);
  } else {
    ApiAnswer answer;
    answer.status = status;
    // The first line is the reference and the rest the body. Without a line feed the whole text
    // serves as both.
    auto cut = data.find('\n');
    if (flags & 8) answer.reference = std::string(data.substr(0, cut));
    if (!(flags & 16)) answer.body = std::string(cut == std::string_view::npos ? data : data.substr(cut + 1));
    outcome = answer;
  }
  auto classified = classify_outcome(path, request_id, outcome);
  if (classified.result) {
    // A transport failure must never turn into a result, hence the test of outcome before its
    // status is read.
    require(outcome && outcome->status >= 200 && outcome->status <= 299);
    require(!classified.result->is_null());
    require(!classified.retry);
    return;
  }
  const BrokerError& error = classified.result.error();
  require(error.kind() == BrokerError::Kind::Api);
  require(error.request_id().has_value());
  // The error names either the id of this request or another one that is at least a well-formed
  // UUID, so arbitrary reference text cannot come through.
  require(*error.request_id() == request_id || valid_uuid(*error.request_id()));
  // Each message an API error may show must be listed here; a new or reworded one in
  // classify_outcome traps until this set follows.
  static const std::set<std::string> messages = {"Sign-in is unavailable. Try again.",
                                                 "Rilo is briefly unavailable. Wait a moment and try again.",
                                                 "Enter a valid email address.",
                                                 "This sign-in option is being set up. Try again shortly.",
                                                 "Too many attempts. Try again in 10 minutes.",
                                                 "Verification failed or expired. Try again."};
  require(messages.contains(error.message()));
  const std::string& code = error.code();
  require(!code.empty() && code.size() <= 80 && code[0] >= 'A' && code[0] <= 'Z');
  for (char c : code) require((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_');
  // Together with the check on success above, this means a refresh is never marked for retry,
  // whatever the answer was.
  if (path == "refresh") require(!classified.retry);
}

void check_grant(std::string_view data) {
  auto json = parse_json(data);
  if (!json) return;
  auto grant = checked_grant(*json, kNow);
  if (!grant) {
    require(grant.error().code() == "AUTH_RESPONSE_INVALID");
    return;
  }
  require(grant->refresh_token.size() == 43 && token_alphabet(grant->refresh_token));
  require(grant->access_token.size() <= 16384);
  // The expiry is bounded on both sides: never before the time passed in, and at most 900000 after
  // it.
  require(kNow <= grant->expires_at && grant->expires_at <= kNow + 900000);
  std::size_t dots = 0;
  for (char c : grant->access_token) dots += c == '.';
  // Two dots mean three parts; the parts themselves may be empty as far as this check goes.
  require(dots == 2);
}

void check_consent_url(std::string_view data) {
  Json value = std::string(data);
  auto url = google_consent_url(&value, "accounts.google.com");
  if (!url) return;
  auto parsed = url::parse(*url);
  require(parsed.has_value());
  // The accepted text must already be in normal form: parsing and writing it out again may not
  // change a byte, so the parts checked below describe exactly the address returned.
  require(parsed->href() == *url);
  require(parsed->scheme == "https" && parsed->hostname() == "accounts.google.com" && !parsed->port);
  require(parsed->pathname() == "/o/oauth2/v2/auth" && !parsed->fragment && !parsed->includes_credentials());
}

// ---- Whole sessions ---------------------------------------------------------

// Every call is answered by the next line of the input: JSON for a success,
// "!" and a status for an API error whose code follows.
class InputApi final : public Api {
 public:
  explicit InputApi(std::string_view data) {
    while (!data.empty()) {
      auto cut = data.find('\n');
      lines_.emplace_back(data.substr(0, cut));
      // Needed to end the loop: npos + 1 wraps to 0, so remove_prefix would drop nothing and the
      // last line would be queued forever.
      if (cut == std::string_view::npos) break;
      data.remove_prefix(cut + 1);
    }
  }
  // Path and body are ignored, and both methods draw from one queue, so answers are used strictly
  // in call order.
  ApiResult get(std::string_view) override { return next(); }
  ApiResult post(std::string_view, const Json&) override { return next(); }

 private:
  ApiResult next() {
    // A session may make more calls than the input has lines; the rest fail as network errors.
    if (lines_.empty()) return std::unexpected(BrokerError::api("AUTH_NETWORK_UNAVAILABLE", 0, "m", "r"));
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    if (!line.empty() && line[0] == '!') {
      // Reads at most three digits, so the status stays within 999 and fits 16 bits. "!429LIMIT"
      // gives status 429 and code "LIMIT"; "!4290" gives 429 and code "0"; without digits the
      // status is 0.
      unsigned status = 0;
      std::size_t i = 1;
      while (i < line.size() && i < 4 && line[i] >= '0' && line[i] <= '9') status = status * 10 + (line[i++] - '0');
      return std::unexpected(BrokerError::api(line.substr(i), static_cast<std::uint16_t>(status), "m", "r"));
    }
    auto json = parse_json(line);
    if (!json) return std::unexpected(BrokerError::api("AUTH_RESPONSE_INVALID", 200, "m", "r"));
    return std::move(*json);
  }
  std::deque<std::string> lines_;
};

// An in-memory vault that traps on a malformed secret before looking at broken, so a bad secret is
// caught even when the write would fail. Failed calls leave item as it was.
class CheckedVault final : public Vault {
 public:
  std::optional<std::string> item;
  bool broken = false;

  Result<std::optional<std::string>> read() override {
    if (broken) return fail("Secure sign-in storage is unavailable.");
    return item;
  }
  Result<void> save(const std::string& secret) override {
    require(valid_session_secret(secret));
    if (broken) return fail("Secure sign-in storage is unavailable.");
    item = secret;
    return {};
  }
  Result<bool> rotate(const std::string& current, const std::string& next) override {
    require(valid_session_secret(current) && valid_session_secret(next));
    if (broken) return fail("Secure sign-in storage is unavailable.");
    // An item already equal to next is accepted, so repeating a rotation succeeds; an empty vault
    // or a third value is refused.
    if (!item || (*item != next && *item != current)) return fail("ACCOUNT_SESSION_CHANGED");
    item = next;
    return true;
  }
  Result<bool> clear_current(const std::string& current, const std::optional<std::string>& second) override {
    if (broken) return fail("Secure sign-in storage is unavailable.");
    if (!item) return true;
    // False means the vault holds some other session, which is kept; an already empty vault counts
    // as cleared.
    if (*item != current && !(second && *item == *second)) return false;
    item.reset();
    return true;
  }
};

// The first byte is the script: bit 0 seeds the vault, bit 1 picks Google, bit 2 sets routed, bit
// 3 picks the long time step, bits 4 to 6 break the vault in rounds 0 to 2, and bit 7 is the flag
// given to refresh. The remaining bytes become the API's answers.
void check_session(std::string_view data) {
  if (data.empty()) return;
  const unsigned script = static_cast<unsigned char>(data[0]);
  data.remove_prefix(1);
  InputApi api(data);
  CheckedVault vault;
  if (script & 1) vault.item = std::string(43, 'p');  // a session saved by an earlier run
  Broker broker;
  std::int64_t t = kNow;
  // Captures t by reference, so adding to t below moves the clock the broker reads.
  Now now = [&t] { return t; };

  StartRequest request;
  request.method = (script & 2) ? SignInMethod::Google : SignInMethod::Email;
  request.email = "user@example.com";
  request.routed = script & 4;
  request.verifier = std::string(43, 'v');
  request.google_accounts_host = "accounts.google.com";
  // Used when start yields no attempt id, so finish and cancel also run with an id the broker did
  // not hand out.
  std::string attempt = "00000000-0000-4000-8000-000000000000";
  if (auto started = broker.start(api, request, now); started && started->attempt_id) attempt = *started->attempt_id;

  auto code = request.method == SignInMethod::Email ? std::optional<std::string>("123456") : std::nullopt;
  for (unsigned round = 0; round < 3; ++round) {
    (void)broker.finish(api, vault, attempt, code, now);
    // Against the longest lifetime check_grant allows, 900000, one long step leaves 60000 and two
    // steps run past it.
    t += (script & 8) ? 840000 : 1000;
    // The vault is broken only around refresh. Script 0x20 gives 2 after the shift, which matches
    // 1 << 1 and so breaks round 1 alone.
    vault.broken = (script >> 4) & (1u << round);
    auto refreshed = broker.refresh(api, vault, (script >> 7) & 1, now);
    if (refreshed && *refreshed) require((*refreshed)->expires_at > 0);
    vault.broken = false;
  }
  (void)broker.sign_out(api, vault, now);
  (void)broker.cancel(api, vault, attempt);
  require(broker.state_for_testing().has_value());
  if (vault.item) require(valid_session_secret(*vault.item));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size == 0) return 0;
  std::string_view data(reinterpret_cast<const char*>(bytes) + 1, size - 1);
  // Changing the modulus or the case order sends saved inputs to other checks; today a first byte
  // of 7 reaches check_grant.
  switch (bytes[0] % 6) {
    case 0:
      check_classify(data);
      break;
    case 1:
      check_grant(data);
      break;
    case 2:
      if (auto id = session_id(data)) require(valid_uuid(*id));
      break;
    case 3:
      check_consent_url(data);
      break;
    case 4: {
      auto origin = pinned_api_origin("https://api.rilo.example", data);
      // Whatever configured text is accepted, the result must be the pinned origin itself.
      if (origin) require(*origin == "https://api.rilo.example");
      break;
    }
    case 5:
      check_session(data);
      break;
  }
  return 0;
}
