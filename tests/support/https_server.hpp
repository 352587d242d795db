#pragma once
// A real HTTPS server on 127.0.0.1 for tests, with a certificate the test
// makes. Each connection's request is parsed (request line, headers, body by
// Content-Length) and handed to the test's handler, which writes whatever
// raw bytes it wants (and may pause between writes); the connection closes
// when the handler returns, unless it answered with respond_keep_alive: then
// the next request on that connection is awaited (until another connection
// arrives, which closes it, as a server drops idle connections). Connections
// are served one after another.

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace rilo::testing {

// A self-signed certificate (ECDSA P-256) valid for "localhost" and
// 127.0.0.1, usable both as the server certificate and as the trust anchor.
struct TestCertificate {
  std::string cert_pem;
  std::string key_pem;

  static TestCertificate make(const std::string& common_name = "localhost");
  // Writes cert.pem and key.pem into dir; returns their paths.
  std::pair<std::string, std::string> write_to(const std::string& dir) const;
};

struct ServerRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int connection = 0;        // which connection it came on: 1 for the first accepted
  bool tls_resumed = false;  // that connection resumed an earlier TLS session
  std::optional<std::string> header(std::string_view name) const;
};

class ServerConnection {
 public:
  // Writes every byte; false when the peer went away.
  virtual bool write(std::string_view bytes) = 0;
  // A complete HTTP/1.1 answer with Content-Length and Connection: close.
  bool respond(int status, std::string_view body, std::string_view content_type = "application/json",
               const std::vector<std::pair<std::string, std::string>>& extra_headers = {});
  // A complete answer that leaves the connection open for the next request.
  bool respond_keep_alive(int status, std::string_view body);
  bool kept_alive() const { return keep_alive_; }

 protected:
  ~ServerConnection() = default;

 private:
  bool keep_alive_ = false;
};

class HttpsServer {
 public:
  using Handler = std::function<void(const ServerRequest&, ServerConnection&)>;

  HttpsServer(const TestCertificate& certificate, Handler handler);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;

  int port() const { return port_; }
  // "https://127.0.0.1:<port>" followed by path.
  std::string url(std::string_view path = "/") const;
  // Every request served so far, in order.
  std::vector<ServerRequest> requests() const;

 private:
  void serve();
  bool next_request_on(void* ssl, int fd);

  Handler handler_;
  void* ssl_ctx_ = nullptr;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<ServerRequest> requests_;
  std::thread thread_;
};

}  // namespace rilo::testing
