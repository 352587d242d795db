/*
 * Builds the errors of the sign-in commands and writes them as JSON. The constructor is private,
 * so new errors come from the factories, which keep status and request id consistent with the
 * kind: api requires a status, local passes neither, and storage picks a code and goes through
 * local.
 */
#include "core/broker_error.hpp"

namespace rilo::core {

BrokerError::BrokerError(Kind kind, std::string code, std::optional<std::uint16_t> status, std::string message,
                         std::optional<std::string> request_id)
    : kind_(kind),
      code_(std::move(code)),
      status_(status),
      message_(std::move(message)),
      request_id_(std::move(request_id)) {}

BrokerError BrokerError::api(std::string code, std::uint16_t status, std::string message,
                             std::optional<std::string> request_id) {
  return BrokerError(Kind::Api, std::move(code), status, std::move(message), std::move(request_id));
}

BrokerError BrokerError::local(std::string code, std::string message) {
  return BrokerError(Kind::Local, std::move(code), std::nullopt, std::move(message), std::nullopt);
}

BrokerError BrokerError::storage(const std::string& failure) {
  if (is_session_changed(failure))
    return local(std::string(kSessionChanged), "Sign-in changed in another Rilo window. Try again.");
  // Any other failure text becomes the message unchanged, so it is what the user gets to read.
  return local("SECURE_STORAGE_UNAVAILABLE", failure);
}

Json BrokerError::to_json() const {
  Json out = Json::object();
  out["kind"] = kind_ == Kind::Api ? "api" : "local";
  out["code"] = code_;
  // An absent status or request id leaves its key out instead of writing null.
  if (status_) out["status"] = *status_;
  out["message"] = message_;
  if (request_id_) out["requestId"] = *request_id_;
  return out;
}

bool refused(const BrokerError& error) {
  // An empty status compares unequal to 401, so no separate check for a value is needed.
  return error.kind() == BrokerError::Kind::Api && error.status() == 401 && error.code() == "AUTH_VERIFICATION_FAILED";
}

}  // namespace rilo::core
