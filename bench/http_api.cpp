// Product API calls against peers calling the same kind of local HTTPS
// server (one server per client, all alike, on 127.0.0.1):
//   call        HttpApi::post as a command makes it (a new HttpApi per call)
//               beside one libcurl handle kept alive between calls;
//   first call  the first call of a fresh process beside a fresh process's
//               single libcurl call trusting only the server's certificate.
// Rounds interleave the sides; medians are compared.
//
// Usage: bench_http_api   (runs itself again for the first-call rows)

#include "workforce_broker/http_api.hpp"

#include <curl/curl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "rows.hpp"
#include "support/https_server.hpp"
#include "support/testing.hpp"

namespace {

using namespace rilo;
using Clock = std::chrono::steady_clock;
using rilo::testing::HttpsServer;
using rilo::testing::ServerConnection;
using rilo::testing::ServerRequest;

constexpr int kRounds = 7;
constexpr int kCalls = 40;
const Json kBody = Json{{"method", "email"}, {"surface", "desktop"}};

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_http_api: %s\n", what.c_str());
  std::exit(1);
}

std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// A plain libcurl client: the peer.
class CurlPeer {
 public:
  explicit CurlPeer(std::string ca_file) : ca_file_(std::move(ca_file)), body_(to_json_text(kBody)) {}
  ~CurlPeer() {
    if (handle_) curl_easy_cleanup(handle_);
  }
  // fresh: a new handle (new connection, full handshake) for this call.
  void call(const std::string& url, bool fresh) {
    if (fresh && handle_) {
      curl_easy_cleanup(handle_);
      handle_ = nullptr;
    }
    if (!handle_) {
      handle_ = curl_easy_init();
      curl_easy_setopt(handle_, CURLOPT_CAINFO, ca_file_.c_str());
      curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, discard);
      headers_ = curl_slist_append(nullptr, "Content-Type: application/json");
      curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, headers_);
    }
    curl_easy_setopt(handle_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle_, CURLOPT_POSTFIELDS, body_.c_str());
    if (curl_easy_perform(handle_) != CURLE_OK) die("the peer's call failed");
  }

 private:
  std::string ca_file_;
  std::string body_;
  CURL* handle_ = nullptr;
  curl_slist* headers_ = nullptr;
};

workforce_broker::HttpApi product_api(const std::string& origin, const std::string& ca_file) {
  http::ClientOptions options;
  options.extra_ca_file = ca_file;
  return workforce_broker::HttpApi(origin, workforce_broker::https_transport(options));
}

// The first call of this process, in milliseconds.
int first_call(const std::string& which, const std::string& origin, const std::string& ca_file) {
  auto start = Clock::now();
  if (which == "product") {
    if (!product_api(origin, ca_file).post("start", kBody)) return 1;
  } else {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    CurlPeer(ca_file).call(origin + "/auth/start", true);
  }
  std::printf("%.3f\n", ms_since(start));
  return 0;
}

double first_call_in_new_process(const std::string& self, const std::string& which, const std::string& origin,
                                 const std::string& ca_file) {
  std::string command = "'" + self + "' --first-call " + which + " '" + origin + "' '" + ca_file + "'";
  FILE* p = popen(command.c_str(), "r");
  if (!p) die("cannot start " + which);
  char line[64] = {};
  bool got = std::fgets(line, sizeof line, p) != nullptr;
  if (pclose(p) != 0 || !got) die("the first call of " + which + " failed");
  return std::atof(line);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--first-call") return first_call(argv[2], argv[3], argv[4]);
  curl_global_init(CURL_GLOBAL_DEFAULT);

  rilo::testing::TempDir dir;
  auto cert = rilo::testing::TestCertificate::make();
  std::string ca_file = cert.write_to(dir.path()).first;
  auto answer = [](const ServerRequest&, ServerConnection& c) { c.respond_keep_alive(200, R"({"id":"x"})"); };
  HttpsServer product_server(cert, answer), peer_server(cert, answer), first_server(cert, answer);
  auto origin = [](const HttpsServer& s) { return "https://127.0.0.1:" + std::to_string(s.port()); };

  CurlPeer kept(ca_file);
  // Warm both sides once: the page cache, the allocator, the first handshakes.
  if (!product_api(origin(product_server), ca_file).post("start", kBody)) die("the product call failed");
  kept.call(origin(peer_server) + "/auth/start", false);

  std::vector<double> product_ms, kept_ms, first_ms, fresh_first_ms;
  for (int round = 0; round < kRounds; ++round) {
    auto start = Clock::now();
    for (int i = 0; i < kCalls; ++i)
      if (!product_api(origin(product_server), ca_file).post("start", kBody)) die("a product call failed");
    product_ms.push_back(ms_since(start) / kCalls);
    start = Clock::now();
    for (int i = 0; i < kCalls; ++i) kept.call(origin(peer_server) + "/auth/start", false);
    kept_ms.push_back(ms_since(start) / kCalls);
    first_ms.push_back(first_call_in_new_process(argv[0], "product", origin(first_server), ca_file));
    fresh_first_ms.push_back(first_call_in_new_process(argv[0], "peer", origin(first_server), ca_file));
  }
  bench::row("product API call", bench::median(product_ms), "kept-alive libcurl handle", bench::median(kept_ms), "ms",
             bench::Better::Lower, 1.3);
  bench::row("product API call, first of a process", bench::median(first_ms), "fresh-TLS libcurl, new process",
             bench::median(fresh_first_ms), "ms", bench::Better::Lower, 1.3);
  std::printf("%d interleaved rounds of %d calls, medians of the per-call means\n", kRounds, kCalls);
  return 0;
}
