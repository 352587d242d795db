#pragma once
// The product API client of the workforce sign-in.
//
// pinned_api_origin decides which API origin a build may talk to: the
// product API for the production identifier, the qualification API for the
// qualification identifier, none for any other build. The configured API
// base address must name that same origin or every call fails.
//
// HttpApi sends one JSON request per call to origin + "/auth/" + path with a
// fresh request id ("x-rilo-request-id") and "Cache-Control: no-store",
// retries transient failures after 1, 2, 4, 8 and 15 seconds with the same
// request id (never on "refresh"), and turns every answer into a JSON value
// or a BrokerError with a fixed code and message. Only the member "code" of
// an error body is read; bodies above 65536 bytes are never used.
//
// One HttpApi serves one command invocation on one task-pool thread at a
// time; the transport is built on first use, once, and its outcome (or the
// error of building it) kept for later calls. Calls block, pauses included.

#include <array>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "core/config.hpp"
#include "http/client.hpp"
#include "workforce_broker/api.hpp"

namespace rilo::workforce_broker {

// The API origin this build may use, or "AUTH_CONNECTION_UNAVAILABLE".
// pinned: the origin fixed for the identifier, empty when it has none;
// configured: the API base address the web client is meant to use.
Expected<std::string, core::BrokerError> pinned_api_origin(std::string_view pinned,
                                                           std::optional<std::string_view> configured);
// The same for this build: its identifier and the API_BASE_URL setting
// (empty meaning the product API origin).
Expected<std::string, core::BrokerError> pinned_api_origin(const core::Config& config);

// ---- Transport seam -----------------------------------------------------------

// One HTTP exchange as the API client sends it.
struct ApiExchange {
  bool post = false;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // JSON text of a POST
  // Whether the transport may send it again when a kept-alive connection
  // turns out closed by the server; never for a call that is not retried.
  bool repeatable = false;
};

// An HTTP answer. body is nullopt when it could not be used: announced or
// found to be larger than kMaxApiBody, or cut off while it arrived.
struct ApiAnswer {
  int status = 0;
  // The "x-rilo-reference" header, when the answer had one.
  std::optional<std::string> reference;
  std::optional<std::string> body;
};

// No HTTP answer: the total time-out ran out, or anything else (refused
// connection, TLS failure, connection lost).
enum class ApiTransportFailure { TimedOut, Other };

using ApiOutcome = Expected<ApiAnswer, ApiTransportFailure>;

inline constexpr std::size_t kMaxApiBody = 65536;

class ApiTransport {
 public:
  virtual ~ApiTransport() = default;
  virtual ApiOutcome send(const ApiExchange& exchange) = 0;
};

// Builds the transport; an error text when it cannot be built.
using ApiTransportFactory = std::function<Result<std::unique_ptr<ApiTransport>>()>;
using Sleeper = std::function<void(std::chrono::milliseconds)>;

// The transport of this build: the program's HTTPS client (20-second total
// time-out, no redirects, https only, the build's trust store).
ApiTransportFactory https_transport(const core::Config& config);
// The same client with other options (tests shorten the time-out).
ApiTransportFactory https_transport(http::ClientOptions options);

// What one exchange's outcome means for the call.
struct ClassifiedOutcome {
  ApiResult result;
  bool retry = false;
};
ClassifiedOutcome classify_outcome(std::string_view path, const std::string& request_id, const ApiOutcome& outcome);

class HttpApi final : public Api {
 public:
  static constexpr std::array<std::chrono::milliseconds, 5> kRetrySchedule = {
      std::chrono::milliseconds(1000), std::chrono::milliseconds(2000), std::chrono::milliseconds(4000),
      std::chrono::milliseconds(8000), std::chrono::milliseconds(15000)};

  HttpApi(Expected<std::string, core::BrokerError> origin, ApiTransportFactory transport, Sleeper sleeper = {});

  ApiResult get(std::string_view path) override { return call(path, nullptr); }
  ApiResult post(std::string_view path, const Json& body) override { return call(path, &body); }
  ApiResult call(std::string_view path, const Json* body);

 private:
  Expected<ApiTransport*, core::BrokerError> transport();

  Expected<std::string, core::BrokerError> origin_;
  ApiTransportFactory factory_;
  Sleeper sleeper_;
  std::mutex mutex_;
  std::optional<Expected<std::unique_ptr<ApiTransport>, core::BrokerError>> transport_;
};

}  // namespace rilo::workforce_broker
