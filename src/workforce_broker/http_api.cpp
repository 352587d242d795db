/*
 * Turns one API call into a JSON value or a BrokerError and sends it again while the failure looks
 * transient. HttpApi::call builds a single exchange, passes it to a transport built on first use,
 * and lets classify_outcome judge each outcome. That function keeps no state and decides both the
 * result and whether call goes round again. A bad origin or a transport that could not be built is
 * stored in the object and comes out as the result of a call, not from the constructor.
 */
#include "workforce_broker/http_api.hpp"

#include <thread>

#include "common/random.hpp"
#include "workforce_broker/broker.hpp"

namespace rilo::workforce_broker {
namespace {

core::BrokerError connection_unavailable() {
  return core::BrokerError::local("AUTH_CONNECTION_UNAVAILABLE", "Sign-in connection is unavailable.");
}

constexpr const char* kTryAgain = "Sign-in is unavailable. Try again.";
constexpr const char* kBrieflyUnavailable = "Rilo is briefly unavailable. Wait a moment and try again.";

// Visible ASCII, spaces and tabs only.
bool plain_header_text(std::string_view text) {
  for (unsigned char c : text)
    if (!(c == ' ' || c == '\t' || (c >= 0x21 && c <= 0x7e))) return false;
  return true;
}

// 1 to 80 characters: an upper-case letter, then upper-case letters, digits
// and "_".
bool valid_code(const std::string& code) {
  if (code.empty() || code.size() > 80) return false;
  if (!(code[0] >= 'A' && code[0] <= 'Z')) return false;
  for (char c : code)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

// The wording is picked here from the code, so text sent by the server does not reach the user. A
// well-formed code that is not listed keeps its code and gets the general message.
std::string message_for(const std::string& code) {
  if (code == "AUTH_EMAIL_INVALID") return "Enter a valid email address.";
  if (code == "AUTH_PROVIDER_UNAVAILABLE") return "This sign-in option is being set up. Try again shortly.";
  if (code == "AUTH_RATE_LIMITED") return "Too many attempts. Try again in 10 minutes.";
  if (code == "AUTH_VERIFICATION_FAILED") return "Verification failed or expired. Try again.";
  return kTryAgain;
}

}  // namespace

// Asks for a retry in two cases, both barred for "refresh": no answer for a reason other than a
// time-out, and a 502, 503 or 504 without a valid code in its body. The path is compared whole, so
// "refresh-recoverable" may be retried.
ClassifiedOutcome classify_outcome(std::string_view path, const std::string& request_id, const ApiOutcome& outcome) {
  const bool refresh = path == "refresh";
  if (!outcome) {
    // No answer at all. A refresh is never sent twice: the first one may have
    // spent the token.
    bool timed_out = outcome.error() == ApiTransportFailure::TimedOut;
    // Status 0 stands for the missing answer. A time-out ends the call at once, so its long wait
    // is not repeated for every retry.
    if (refresh || timed_out)
      return {std::unexpected(core::BrokerError::api("AUTH_NETWORK_UNAVAILABLE", 0, kTryAgain, request_id)), false};
    return {std::unexpected(core::BrokerError::api("AUTH_NETWORK_UNAVAILABLE", 0, kBrieflyUnavailable, request_id)),
            true};
  }

  const ApiAnswer& answer = *outcome;
  const auto status = static_cast<std::uint16_t>(answer.status);
  std::string reference = request_id;
  // Errors carry the server's reference only when it is a UUID; otherwise they keep the id that
  // was sent.
  if (answer.reference && plain_header_text(*answer.reference) && workforce_broker::valid_uuid(*answer.reference))
    reference = *answer.reference;

  std::optional<Json> body;
  // An absent, oversized or unparsable body leaves this empty, and the branches below treat the
  // three alike.
  if (answer.body && answer.body->size() <= kMaxApiBody) {
    if (auto parsed = parse_json(*answer.body)) body = std::move(*parsed);
  }

  if (answer.status >= 200 && answer.status <= 299) {
    // A success status without usable JSON, or with JSON null, is an error but is not retried,
    // because the server has already accepted the request.
    if (body && !body->is_null()) return {std::move(*body), false};
    return {std::unexpected(core::BrokerError::api("AUTH_RESPONSE_INVALID", status, kTryAgain, reference)), false};
  }

  if (body && body->is_object()) {
    auto it = body->find("code");
    // A valid code settles the call even on a gateway status: a 503 with "AUTH_RATE_LIMITED"
    // returns at once, while a 503 with an HTML page falls through and is retried.
    if (it != body->end() && it->is_string() && valid_code(it->get<std::string>())) {
      std::string code = it->get<std::string>();
      std::string message = message_for(code);
      return {std::unexpected(core::BrokerError::api(std::move(code), status, std::move(message), reference)), false};
    }
  }
  const bool gateway = answer.status == 502 || answer.status == 503 || answer.status == 504;
  return {std::unexpected(
              core::BrokerError::api("AUTH_UNAVAILABLE", status, gateway ? kBrieflyUnavailable : kTryAgain, reference)),
          gateway && !refresh};
}

HttpApi::HttpApi(Expected<std::string, core::BrokerError> origin, ApiTransportFactory transport, Sleeper sleeper)
    : origin_(std::move(origin)), factory_(std::move(transport)), sleeper_(std::move(sleeper)) {
  if (!sleeper_) sleeper_ = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
}

Expected<ApiTransport*, core::BrokerError> HttpApi::transport() {
  std::lock_guard lock(mutex_);
  // The outcome is stored whether it is a transport or an error, so a failed build is not tried
  // again by this object. The factory's own error text is replaced by the fixed one.
  if (!transport_) {
    auto built = factory_ ? factory_() : fail("no transport");
    if (built && *built)
      transport_.emplace(std::move(*built));
    else
      transport_.emplace(std::unexpected(connection_unavailable()));
  }
  if (!*transport_) return std::unexpected(transport_->error());
  // The transport is not replaced once stored, so this pointer stays valid after the lock is
  // released, for as long as the HttpApi lives.
  return transport_->value().get();
}

ApiResult HttpApi::call(std::string_view path, const Json* body) {
  if (!origin_) return std::unexpected(origin_.error());
  ApiTransport* transport = TRY(this->transport());

  ApiExchange exchange;
  exchange.url = *origin_ + "/auth/" + std::string(path);
  exchange.repeatable = path != "refresh";
  const std::string request_id = uuid_v4();
  exchange.headers = {{"x-rilo-request-id", request_id}, {"Cache-Control", "no-store"}};
  if (body) {
    exchange.post = true;
    exchange.headers.emplace_back("Content-Type", "application/json");
    exchange.body = to_json_text(*body);
  }

  for (std::size_t attempt = 0;; ++attempt) {
    ClassifiedOutcome classified = classify_outcome(path, request_id, transport->send(exchange));
    // With five pauses there are at most six sends: attempts 0 to 4 may pause for 1, 2, 4, 8 and
    // 15 seconds, 30 in all, and attempt 5 returns whatever it got.
    if (!classified.retry || attempt >= kRetrySchedule.size()) return std::move(classified.result);
    sleeper_(kRetrySchedule[attempt]);
  }
}

}  // namespace rilo::workforce_broker
