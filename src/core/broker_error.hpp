#pragma once
// The structured error of the sign-in commands. The web client branches on
// `code` (and `status` for API errors), shows `message` as it stands and
// quotes `requestId` when reporting a problem.
//
// Invariants: an "api" error always has a status; a "local" error never has
// a status or a request id. Plain data: copy freely.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace rilo::core {

// The code word a credential-store or lock-file step fails with when another
// window of the program changed the signed-in session meanwhile: the caller
// starts over instead of reporting a storage problem.
inline constexpr std::string_view kSessionChanged = "ACCOUNT_SESSION_CHANGED";
inline bool is_session_changed(std::string_view failure) { return failure == kSessionChanged; }

class BrokerError {
 public:
  enum class Kind { Api, Local };

  static BrokerError api(std::string code, std::uint16_t status, std::string message,
                         std::optional<std::string> request_id);
  static BrokerError local(std::string code, std::string message);
  // A failed credential-store or lock-file operation.
  static BrokerError storage(const std::string& failure);

  Kind kind() const { return kind_; }
  const std::string& code() const { return code_; }
  std::optional<std::uint16_t> status() const { return status_; }
  const std::string& message() const { return message_; }
  const std::optional<std::string>& request_id() const { return request_id_; }

  // {"kind", "code", "status"?, "message", "requestId"?} in that order.
  Json to_json() const;

  bool operator==(const BrokerError&) const = default;

 private:
  BrokerError(Kind kind, std::string code, std::optional<std::uint16_t> status, std::string message,
              std::optional<std::string> request_id);

  Kind kind_;
  std::string code_;
  std::optional<std::uint16_t> status_;
  std::string message_;
  std::optional<std::string> request_id_;
};

// True exactly for the API's 401 "AUTH_VERIFICATION_FAILED": the API does
// not (yet) accept the presented proof.
bool refused(const BrokerError& error);

}  // namespace rilo::core

namespace rilo::core {
// Lets a BrokerError stand where a JSON value is expected (command answers).
inline void to_json(Json& json, const BrokerError& error) { json = error.to_json(); }
}  // namespace rilo::core
