#pragma once
// What the broker needs from the product API: one JSON request under
// "/auth/", answered with a JSON value or a BrokerError. HttpApi is the real
// client; tests drive the broker through scripted ones.
//
// Calls are synchronous and block the calling thread (a worker of the task
// pool), including any pauses between retries.

#include <expected>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"
#include "core/broker_error.hpp"

namespace rilo::workforce_broker {

using ApiResult = Expected<Json, core::BrokerError>;

class Api {
 public:
  virtual ~Api() = default;
  // GET origin/auth/<path> without a body.
  virtual ApiResult get(std::string_view path) = 0;
  // POST origin/auth/<path> with the body as application/json.
  virtual ApiResult post(std::string_view path, const Json& body) = 0;
};

}  // namespace rilo::workforce_broker
