/*
 * Settles which API origin is used, vets a Google consent address, and supplies the HTTP transport
 * behind ApiTransport. The two origin and address checks work by refusal: any part that does not
 * match exactly yields a BrokerError and no partial result. A configured origin can confirm the
 * pinned one but never replace it. The transport factory builds a separate client for each
 * transport it hands out.
 */
#include "http/client.hpp"
#include "main/config.hpp"
#include "url/url.hpp"
#include "workforce_broker/broker.hpp"
#include "workforce_broker/http_api.hpp"

namespace rilo {
namespace {

BrokerError connection_unavailable() {
  return BrokerError::local("AUTH_CONNECTION_UNAVAILABLE", "Sign-in connection is unavailable.");
}

class HttpsTransport final : public ApiTransport {
 public:
  explicit HttpsTransport(http::Client client) : client_(std::move(client)) {}

  // Any HTTP response becomes an ApiAnswer whatever its status, so callers must look at the status
  // themselves. Only a request without a response is a failure, reduced to TimedOut or Other.
  ApiOutcome send(const ApiExchange& exchange) override {
    http::Request request;
    request.method = exchange.post ? http::Method::Post : http::Method::Get;
    request.url = exchange.url;
    for (const auto& [name, value] : exchange.headers) request.headers.push_back({name, value});
    request.body = exchange.body;
    request.body_limit = kMaxApiBody;
    auto response = client_.send(request);
    if (!response)
      return std::unexpected(response.error().kind == http::Failure::Kind::Timeout ? ApiTransportFailure::TimedOut
                                                                                 : ApiTransportFailure::Other);
    ApiAnswer answer;
    answer.status = response->status;
    if (auto reference = response->header("x-rilo-reference")) answer.reference = std::string(*reference);
    // The body is handed on only when it arrived whole. Otherwise the status and reference still
    // reach the caller, without the partial text.
    if (response->body_status == http::BodyStatus::Complete) answer.body = std::move(response->body);
    return answer;
  }

 private:
  http::Client client_;
};

}  // namespace

std::expected<std::string, BrokerError> pinned_api_origin(std::string_view pinned,
                                                          std::optional<std::string_view> configured) {
  // Must come before the unset case below, which would otherwise return an empty origin as a
  // success.
  if (pinned.empty()) return std::unexpected(connection_unavailable());
  if (!configured || configured->empty()) return std::string(pinned);
  auto url = url::parse(*configured);
  if (!url || url->origin() != pinned) return std::unexpected(connection_unavailable());
  // An origin covers only scheme, host and port, so the remaining parts of the URL need their own
  // checks.
  if (url->includes_credentials() || url->query || url->fragment) return std::unexpected(connection_unavailable());
  std::string path = url->pathname();
  // Exact matches: "/v1/" passes, "/v1/x" and "/v2" do not. The accepted path is dropped, since
  // the pinned origin is what gets returned.
  if (path != "/" && path != "/v1" && path != "/v1/") return std::unexpected(connection_unavailable());
  return std::string(pinned);
}

std::expected<std::string, BrokerError> pinned_api_origin(const Config& config) {
  std::string configured = config.setting("API_BASE_URL");
  // API_ORIGIN counts only when API_BASE_URL is empty. If both are empty, the overload above
  // treats the empty string as not configured.
  if (configured.empty()) configured = config.setting("API_ORIGIN");
  return pinned_api_origin(config.api_origin(), configured);
}

BrokerResult<std::string> google_consent_url(const Json* url, std::string_view google_accounts_host) {
  auto refused = [] {
    return std::unexpected(BrokerError::local("AUTH_START_INVALID", "Google sign-in could not be verified."));
  };
  if (!url || !url->is_string()) return refused();
  auto parsed = url::parse(url->get<std::string>());
  if (!parsed || parsed->scheme != "https" || !parsed->host || parsed->host->kind != url::Host::Kind::Domain ||
      parsed->host->text != google_accounts_host || parsed->port || parsed->includes_credentials() ||
      parsed->pathname() != "/o/oauth2/v2/auth" || parsed->fragment)
    return refused();
  // Returns the parsed URL written out again, so the caller opens the form that was checked and
  // not the raw input.
  return parsed->href();
}

ApiTransportFactory https_transport(http::ClientOptions options) {
  // The options are held by value because the factory can outlive this call and run repeatedly.
  return [options = std::move(options)]() -> Result<std::unique_ptr<ApiTransport>> {
    http::Client client = TRY(http::Client::create(options));
    return std::make_unique<HttpsTransport>(std::move(client));
  };
}

ApiTransportFactory https_transport(const Config& config) { return https_transport(http::options_from(config)); }

}  // namespace rilo
