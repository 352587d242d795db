// What the API client takes from the build: the pinned origin and the
// HTTPS client with the build's time-out and trust store.
#include "core/config.hpp"
#include "http/client.hpp"
#include "workforce_broker/http_api.hpp"

namespace rilo::workforce_broker {
namespace {

// Adapts the program's HTTP client to the ApiTransport seam, so that HttpApi and classify_outcome
// need not know the client's types.
class HttpsTransport final : public ApiTransport {
 public:
  explicit HttpsTransport(http::Client client) : client_(std::move(client)) {}

  ApiOutcome send(const ApiExchange& exchange) override {
    http::Request request;
    request.method = exchange.post ? http::Method::Post : http::Method::Get;
    request.url = exchange.url;
    for (const auto& [name, value] : exchange.headers) request.headers.push_back({name, value});
    // This resend happens inside the client and is separate from the retries of HttpApi::call;
    // both must stay off for "refresh", whose token may be spent by the first send.
    request.resend = exchange.repeatable ? http::Resend::OnClosedConnection : http::Resend::Never;
    request.body = exchange.body;
    request.body_limit = kMaxApiBody;
    auto response = client_.send(request);
    if (!response)
      return std::unexpected(response.error().kind == http::Failure::Kind::Timeout ? ApiTransportFailure::TimedOut
                                                                                   : ApiTransportFailure::Other);
    ApiAnswer answer;
    answer.status = response->status;
    if (auto reference = response->header("x-rilo-reference")) answer.reference = std::string(*reference);
    // A body that did not arrive whole is dropped while the status is kept, so classify_outcome
    // can still tell a gateway failure from a success it cannot read.
    if (response->body_status == http::BodyStatus::Complete) answer.body = std::move(response->body);
    return answer;
  }

 private:
  http::Client client_;
};

}  // namespace

// The factory owns a copy of the options and creates the client only when it is called, so a
// failure to create it appears at the first API call.
ApiTransportFactory https_transport(http::ClientOptions options) {
  return [options = std::move(options)]() -> Result<std::unique_ptr<ApiTransport>> {
    http::Client client = TRY(http::Client::create(options));
    return std::make_unique<HttpsTransport>(std::move(client));
  };
}

Expected<std::string, core::BrokerError> pinned_api_origin(const core::Config& config) {
  std::string configured = config.setting("API_BASE_URL");
  // With both settings empty, the pinned origin is used without a comparison.
  if (configured.empty()) configured = config.setting("API_ORIGIN");
  return pinned_api_origin(config.api_origin(), configured);
}

ApiTransportFactory https_transport(const core::Config& config) { return https_transport(core::https_options(config)); }

}  // namespace rilo::workforce_broker
