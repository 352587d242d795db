/*
 * Runs a scripted HTTPS endpoint on one background thread. The constructor loads the certificate
 * and binds the socket before starting that thread; serve() then takes a connection through
 * handshake, read_request() and the handler, which answers through a TlsConnection over the same
 * SSL. Handlers run on the server thread, so state they share with the test needs its own
 * synchronisation. requests_ is shared with callers under mutex_, and stop_ ends the polling
 * loops.
 */
#include "support/https_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <random>

#include "support/testing.hpp"

namespace rilo::testing {
namespace {

// Aborts the whole test process on a setup failure, after printing OpenSSL's queued errors, which
// carry the detailed cause.
[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "https_server: %s\n", what);
  ERR_print_errors_fp(stderr);
  std::abort();
}

// The BIO keeps ownership of the bytes, so they are copied out here, before the caller frees it.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(length));
}

void add_extension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Issuer and subject are the same certificate because it is self-signed.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) die("extension");
  // X509_add_ext stores a copy, so this function still owns ext and frees it.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

class TlsConnection final : public ServerConnection {
 public:
  explicit TlsConnection(SSL* ssl) : ssl_(ssl) {}
  // Empty input returns true without calling SSL_write, so respond() with an empty body succeeds.
  // The socket's send timeout turns a stalled peer into false.
  bool write(std::string_view bytes) override {
    while (!bytes.empty()) {
      int n = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  // Borrowed from serve(), which frees it; a handler must not keep the connection after returning.
  SSL* ssl_;
};

// Reads one request; nullopt when the client sent none.
std::optional<ServerRequest> read_request(SSL* ssl) {
  std::string data;
  char buffer[16384];
  std::size_t head_end = std::string::npos;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    int n = SSL_read(ssl, buffer, sizeof buffer);
    // The limit is 1 MiB, tested before appending, so data can exceed it by at most one buffer.
    if (n <= 0 || data.size() > (1u << 20)) return std::nullopt;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  ServerRequest request;
  std::string head = data.substr(0, head_end);
  std::size_t line_end = head.find("\r\n");
  std::string first = head.substr(0, line_end);
  auto s1 = first.find(' ');
  // Without a space s1 is npos and s1 + 1 wraps to 0; that is well defined, and the next check
  // rejects the line.
  auto s2 = first.find(' ', s1 + 1);
  if (s1 == std::string::npos || s2 == std::string::npos) return std::nullopt;
  request.method = first.substr(0, s1);
  // For "GET /a HTTP/1.1", s1 is 3 and s2 is 6, so two characters from index 4 give "/a".
  request.target = first.substr(s1 + 1, s2 - s1 - 1);
  // A head without headers contains no line break, so pos starts at its end and the loop is
  // skipped.
  std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    std::size_t end = head.find("\r\n", pos);
    // The last header has no line break because head was cut before the blank line.
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(pos, end - pos);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      request.headers.emplace_back(line.substr(0, colon), value);
    }
    pos = end + 2;
  }
  // Reads ignore the boundary between head and body, so bytes after the blank line are already the
  // start of the body.
  request.body = data.substr(head_end + 4);
  std::size_t wanted = 0;
  if (auto length = request.header("content-length")) wanted = std::strtoull(length->c_str(), nullptr, 10);
  while (request.body.size() < wanted) {
    int n = SSL_read(ssl, buffer, sizeof buffer);
    // A body that ends early discards the request: it is neither recorded nor handed to the
    // handler.
    if (n <= 0) return std::nullopt;
    request.body.append(buffer, static_cast<std::size_t>(n));
  }
  return request;
}

}  // namespace

TestCertificate TestCertificate::make(const std::string& common_name) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) die("key");
  X509* cert = X509_new();
  // The field counts from zero: 2 means X.509 version 3, which extensions require.
  X509_set_version(cert, 2);
  // The mask keeps 31 bits, so the serial is non-negative even where long has 32.
  ASN1_INTEGER_set(X509_get_serialNumber(cert), static_cast<long>(std::random_device{}() & 0x7fffffff));
  // Starting an hour in the past tolerates small clock differences; the end is seven days ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7L * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                             -1, 0);
  // The name is copied, so the common name must be added first for issuer and subject to match.
  X509_set_issuer_name(cert, name);
  add_extension(cert, NID_basic_constraints, "critical,CA:TRUE");
  add_extension(cert, NID_key_usage, "critical,digitalSignature,keyCertSign");
  add_extension(cert, NID_ext_key_usage, "serverAuth");
  add_extension(cert, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  // "hash" is computed from the public key, so X509_set_pubkey must come earlier.
  add_extension(cert, NID_subject_key_identifier, "hash");
  // Signing comes last because the signature covers all the fields and extensions set above.
  if (X509_sign(cert, key, EVP_sha256()) == 0) die("sign");

  TestCertificate out;
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  out.cert_pem = bio_text(bio);
  BIO_free(bio);
  bio = BIO_new(BIO_s_mem());
  // No cipher is given, so the key is written unencrypted and loads without a passphrase.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  out.key_pem = bio_text(bio);
  BIO_free(bio);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

std::pair<std::string, std::string> TestCertificate::write_to(const std::string& dir) const {
  std::string cert_path = dir + "/cert.pem";
  std::string key_path = dir + "/key.pem";
  write_file(cert_path, cert_pem);
  write_file(key_path, key_pem, 0600);
  return {cert_path, key_path};
}

// Names compare without regard to ASCII case; with duplicates the first one received wins.
std::optional<std::string> ServerRequest::header(std::string_view name) const {
  std::string wanted = lower(name);
  for (const auto& [n, v] : headers)
    if (lower(n) == wanted) return v;
  return std::nullopt;
}

bool ServerConnection::respond(int status, std::string_view body, std::string_view content_type,
                               const std::vector<std::pair<std::string, std::string>>& extra_headers) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " Test\r\n";
  head += "Content-Type: " + std::string(content_type) + "\r\n";
  for (const auto& [n, v] : extra_headers) head += n + ": " + v + "\r\n";
  head += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  return write(head) && write(body);
}

bool ServerConnection::respond_keep_alive(int status, std::string_view body) {
  keep_alive_ = true;
  // One write: an answer split in two waits for the client's delayed
  // acknowledgement before its second part leaves.
  return write("HTTP/1.1 " + std::to_string(status) + " Test\r\nContent-Type: application/json\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + std::string(body));
}

HttpsServer::HttpsServer(const TestCertificate& certificate, Handler handler) : handler_(std::move(handler)) {
  // A client that gave up must not kill the test process while the handler writes.
  ::signal(SIGPIPE, SIG_IGN);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) die("context");
  // The BIO reads the string in place without copying it, so certificate must stay alive until
  // parsing is done.
  BIO* cert_bio = BIO_new_mem_buf(certificate.cert_pem.data(), static_cast<int>(certificate.cert_pem.size()));
  X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
  BIO_free(cert_bio);
  BIO* key_bio = BIO_new_mem_buf(certificate.key_pem.data(), static_cast<int>(certificate.key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  BIO_free(key_bio);
  if (!cert || !key || SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1)
    die("certificate");
  // The context holds its own references to both objects, so the local ones are released.
  X509_free(cert);
  EVP_PKEY_free(key);
  ssl_ctx_ = ctx;

  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listen_fd_, 16) != 0)
    die("listen");
  // The port was left at 0, so the kernel picked a free one; getsockname reads it back.
  socklen_t length = sizeof address;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  // Started last because serve() uses ssl_ctx_ and listen_fd_. Clients may connect before it runs,
  // since the listening socket already queues them.
  thread_ = std::thread([this] { serve(); });
}

// The join must come before the socket and context are released, because the thread uses both. An
// idle server notices stop_ within about 50 ms; a running handler or blocked read delays it
// further.
HttpsServer::~HttpsServer() {
  stop_ = true;
  thread_.join();
  ::close(listen_fd_);
  SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

std::string HttpsServer::url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<ServerRequest> HttpsServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Waits for the next request on a kept-alive connection; false when a new
// connection arrives first (or the server stops).
bool HttpsServer::next_request_on(void* ssl, int fd) {
  while (!stop_) {
    // Decrypted bytes may already sit inside OpenSSL, where poll on the socket cannot see them.
    if (SSL_pending(static_cast<SSL*>(ssl)) > 0) return true;
    pollfd p[2] = {{fd, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    if (::poll(p, 2, 50) <= 0) continue;
    // Tested before the listener, so the open connection wins when both are ready. A hangup also
    // returns true, and the following read_request() then ends the connection.
    if (p[0].revents) return true;
    if (p[1].revents) return false;
  }
  return false;
}

void HttpsServer::serve() {
  int connections = 0;
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Five seconds per socket read or write, so a silent client cannot block this single thread
    // for good.
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
    SSL_set_fd(ssl, fd);
    // Counted before the handshake, so a connection whose handshake fails still uses up a number.
    ++connections;
    if (SSL_accept(ssl) == 1) {
      for (;;) {
        auto request = read_request(ssl);
        if (!request) break;
        request->connection = connections;
        request->tls_resumed = SSL_session_reused(ssl) == 1;
        {
          std::lock_guard lock(mutex_);
          // Recorded before the handler runs, so a client that has its answer will find the
          // request in requests().
          requests_.push_back(*request);
        }
        // A fresh object per request starts with keep-alive off, so the handler must choose it
        // again for each answer.
        TlsConnection connection(ssl);
        handler_(*request, connection);
        if (!connection.kept_alive() || !next_request_on(ssl, fd)) {
          SSL_shutdown(ssl);
          break;
        }
      }
    }
    // The error queue belongs to the thread, not the connection, so leftovers are dropped before
    // the next client.
    ERR_clear_error();
    SSL_free(ssl);
    ::close(fd);
  }
}

}  // namespace rilo::testing
