#pragma once
// The program's one HTTP client: blocking HTTPS over libcurl, used for every
// request the program sends (identity provider, product API).
//
// Every client, whatever the caller:
// - allows 20 seconds in total for one exchange (connect, TLS, request,
//   headers and body);
// - follows no redirects: a 3xx answer is returned like any other;
// - speaks https only: a URL with another scheme is refused unsent;
// - trusts the system's certificate store plus, when set, one extra PEM file
//   (the EXTRA_CA_FILE build setting; empty in shipped builds, set by tests);
// - ignores proxy settings from the environment (the program reads none);
// - keeps at most `body_limit` bytes of a body and says when there were more.
//
//   auto client = TRY(http::Client::create(core::https_options(core::config_of(app))));
//   http::Request request{.method = http::Method::Post, .url = endpoint,
//                         .headers = {{"Content-Type", http::kFormContentType}},
//                         .body = form};
//   auto response = client.send(request);   // Failure: no answer at all
//   if (response && response->ok()) ...
//
// What every client of the process shares, loaded or made once: the trusted
// certificates (the system store parsed a single time, plus the extra file),
// the TLS sessions to resume, and kept-alive connections to each origin.
// Only a request marked Resend::OnClosedConnection goes out on a connection
// kept from an earlier exchange; when the server had closed that connection
// just as the request left (nothing came back), libcurl sends it once more on
// a fresh connection. Every other request opens a fresh connection (resuming
// the TLS session where it can), so it is never sent twice.
//
// A Client is immutable after creation and may be used from several threads
// at once: each exchange runs on a libcurl handle that only its thread uses
// meanwhile; the shared TLS sessions are locked. Nothing here logs, and the
// failure details never contain the request's URL, headers or body.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace rilo::http {

inline constexpr std::string_view kFormContentType = "application/x-www-form-urlencoded";
inline constexpr std::size_t kDefaultBodyLimit = 65536;

struct ClientOptions {
  // A PEM file of certificates trusted besides the system store; empty: none.
  std::string extra_ca_file;
  std::chrono::milliseconds total_timeout{20000};
};

enum class Method { Get, Post };

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};

// Whether a request may reach the server twice (above).
enum class Resend {
  Never,               // a fresh connection: sent exactly once
  OnClosedConnection,  // a kept-alive connection; once more if the server had closed it
};

struct Request {
  Method method = Method::Get;
  Resend resend = Resend::Never;
  std::string url;
  std::vector<Header> headers;
  // Sent with Post (an empty body is sent as Content-Length: 0).
  std::string body;
  // At most this many body bytes are kept. A larger announced Content-Length
  // stops the exchange before the body is read.
  std::size_t body_limit = kDefaultBodyLimit;
};

enum class BodyStatus {
  Complete,    // body holds the whole body
  TooLarge,    // more than body_limit bytes arrived; body holds the first body_limit
  NotRead,     // the announced Content-Length exceeds body_limit; body is empty
  ReadFailed,  // the connection failed or timed out while the body arrived
};

struct Response {
  int status = 0;
  // In the order received; names as sent by the server.
  std::vector<Header> headers;
  // The Content-Length the server announced, if any.
  std::optional<std::uint64_t> content_length;
  std::string body;
  BodyStatus body_status = BodyStatus::Complete;

  bool ok() const { return status >= 200 && status <= 299; }
  // The first header of that name (compared without regard to case).
  std::optional<std::string_view> header(std::string_view name) const;
};

// No HTTP answer was received.
struct Failure {
  enum class Kind {
    Timeout,  // the total time-out ran out before an answer arrived
    Refused,  // the request was not sent: not an https URL, or malformed
    Network,  // connection, TLS or protocol failure
  };
  Kind kind = Kind::Network;
  // libcurl's description, for diagnosis; never shown as a user sentence.
  std::string detail;
};

// ---- Streaming downloads -----------------------------------------------------
// A GET whose body is handed over piece by piece instead of being kept, for
// downloads too large for memory. The same rules as send (https only, no
// redirects, proxies ignored, the extra certificate file, nothing logged),
// with one difference: instead of the total time-out, the exchange gives up
// when no byte (header or body) has arrived for `stall_timeout` (connecting
// is still bounded by the client's total time-out).

struct StreamRequest {
  std::string url;
  std::vector<Header> headers;
  // At most this many body bytes; a larger announced Content-Length stops
  // the exchange before the body is read.
  std::uint64_t size_limit = 0;
  std::chrono::seconds stall_timeout{60};
};

struct StreamHandlers {
  // Once, for a 2xx answer, when its headers are complete: the announced
  // Content-Length, if any. Never called for other answers.
  std::function<void(std::optional<std::uint64_t> content_length)> on_start;
  // Each piece of a 2xx answer's body, in order. Returning false stops the
  // exchange (StreamStatus::Stopped).
  std::function<bool(std::string_view piece)> on_piece;
};

enum class StreamStatus {
  Complete,    // the whole body went to on_piece
  TooLarge,    // more than size_limit bytes arrived; the first size_limit went to on_piece
  NotRead,     // not a 2xx answer, or the announced length exceeds size_limit: no body was read
  Stalled,     // the body stopped arriving for stall_timeout
  ReadFailed,  // the connection failed while the body arrived
  Stopped,     // on_piece asked to stop
};

struct StreamedResponse {
  int status = 0;
  std::vector<Header> headers;
  std::optional<std::uint64_t> content_length;
  // Body bytes handed to on_piece.
  std::uint64_t received = 0;
  StreamStatus body_status = StreamStatus::Complete;

  bool ok() const { return status >= 200 && status <= 299; }
};

class Transport;

class Client {
 public:
  // Fails when the HTTP library cannot be initialised or the extra
  // certificate file cannot be read or holds no certificate.
  static Result<Client> create(ClientOptions options);

  Expected<Response, Failure> send(const Request& request) const;

  // A streaming GET (above). Failure: no answer arrived at all (a stall
  // before the headers is a Timeout).
  std::expected<StreamedResponse, Failure> stream_get(const StreamRequest& request,
                                                      const StreamHandlers& handlers) const;

  const ClientOptions& options() const { return options_; }

 private:
  Client(ClientOptions options, std::shared_ptr<Transport> transport)
      : options_(std::move(options)), transport_(std::move(transport)) {}

  ClientOptions options_;
  std::shared_ptr<Transport> transport_;
};

}  // namespace rilo::http
