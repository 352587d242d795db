// HttpApi over the program's HTTPS client against a real HTTPS server on
// 127.0.0.1 that each test scripts. Pauses between retries are recorded by
// the sleeper instead of slept.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/config.hpp"
#include "http/client.hpp"
#include "support/https_server.hpp"
#include "support/testing.hpp"
#include "workforce_broker/broker.hpp"
#include "workforce_broker/http_api.hpp"

namespace rilo {
namespace {

using namespace core;

using namespace workforce_broker;

using namespace std::chrono_literals;
using testing::HttpsServer;
using testing::ServerConnection;
using testing::ServerRequest;
using testing::TempDir;
using testing::TestCertificate;

// Ends a failure that a prompt repeat may get past, such as a time-out, or one that has a code
// without its own text. kBriefly is for a 502, 503 or 504 without a valid code, and for a
// connection failure once the retries are used up.
constexpr const char* kTryAgain = "Sign-in is unavailable. Try again.";
constexpr const char* kBriefly = "Rilo is briefly unavailable. Wait a moment and try again.";

class HttpApiServerTest : public ::testing::Test {
 protected:
  // Builds a new client on each call, so no transport state carries over between calls in a test.
  // The test certificate is passed as an extra CA file because the HTTPS client would otherwise
  // refuse the local server. The sleeper captures this fixture and appends to pauses_, so a
  // returned HttpApi must not outlive the test.
  HttpApi api(const std::string& origin, std::chrono::milliseconds timeout = 20s) {
    http::ClientOptions options;
    options.extra_ca_file = ca_file_;
    options.total_timeout = timeout;
    return HttpApi(origin, https_transport(options), [this](std::chrono::milliseconds p) { pauses_.push_back(p); });
  }
  static std::string origin_of(const HttpsServer& server) {
    return "https://127.0.0.1:" + std::to_string(server.port());
  }

  // The order of these members matters: ca_file_ is initialised from dir_ and cert_, and members
  // are initialised in the order they are declared.
  TempDir dir_;
  TestCertificate cert_ = TestCertificate::make();
  std::string ca_file_ = cert_.write_to(dir_.path()).first;
  std::vector<std::chrono::milliseconds> pauses_;
};

TEST_F(HttpApiServerTest, SendsOneJsonRequestWithItsHeaders) {
  HttpsServer server(cert_, [](const ServerRequest&, ServerConnection& c) { c.respond(200, R"({"id":"x"})"); });
  auto reply = api(origin_of(server)).post("start", Json{{"method", "email"}, {"surface", "desktop"}});
  ASSERT_TRUE(reply.has_value()) << reply.error().message();
  EXPECT_EQ(*reply, (Json{{"id", "x"}}));
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/auth/start");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_EQ(seen[0].header("cache-control"), "no-store");
  auto id = seen[0].header("x-rilo-request-id");
  ASSERT_TRUE(id && valid_uuid(*id)) << id.value_or("(none)");
  EXPECT_EQ(seen[0].body, R"({"method":"email","surface":"desktop"})");

  // This is a second HttpApi, but the server keeps counting, so the GET is entry 1 of its request
  // list. It must carry an empty body and a fresh request id.
  ASSERT_TRUE(api(origin_of(server)).get("providers").has_value());
  seen = server.requests();
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].target, "/auth/providers");
  EXPECT_EQ(seen[1].body, "");
  EXPECT_NE(seen[1].header("x-rilo-request-id"), id);
}

// One attempt plus five retries makes the six requests. An empty body holds no code, so the 503
// counts as a passing outage. The id stays the same over all attempts, and the final error reports
// it too.
TEST_F(HttpApiServerTest, EmptyBody503IsRetriedFiveTimesWithOneRequestId) {
  HttpsServer server(cert_, [](const ServerRequest&, ServerConnection& c) { c.respond(503, ""); });
  auto reply = api(origin_of(server)).post("start", Json::object());
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().code(), "AUTH_UNAVAILABLE");
  EXPECT_EQ(reply.error().status(), 503);
  EXPECT_EQ(reply.error().message(), kBriefly);
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 6u);
  for (const auto& request : seen) EXPECT_EQ(request.header("x-rilo-request-id"), seen[0].header("x-rilo-request-id"));
  EXPECT_EQ(reply.error().request_id(), seen[0].header("x-rilo-request-id"));
  // The pauses double from one second, but the fifth is 15 s and not 16 s. Together they come to
  // 30 s, which is why they are recorded and not slept.
  EXPECT_EQ(pauses_, (std::vector<std::chrono::milliseconds>{1000ms, 2000ms, 4000ms, 8000ms, 15000ms}));
}

// In each row one request is sent and no pause is taken. A 503 with a valid code is final, while
// an empty 503 would be retried on any path but refresh. Refresh still gets the "briefly" text for
// it, so the message does not tell whether retries took place. The 70000-byte body is valid JSON,
// 69998 letters and two quotes, so that only its size can make it fail.
TEST_F(HttpApiServerTest, AnswersThatAreNotRetried) {
  struct Case {
    const char* name;
    std::string path;
    int status;
    std::string body;
    std::string code;
    std::string message;
  } cases[] = {
      {"503 with a valid code", "start", 503, R"({"code":"AUTH_UNAVAILABLE"})", "AUTH_UNAVAILABLE", kTryAgain},
      {"503 on refresh", "refresh", 503, "", "AUTH_UNAVAILABLE", kBriefly},
      {"429", "start", 429, R"({"code":"AUTH_RATE_LIMITED"})", "AUTH_RATE_LIMITED",
       "Too many attempts. Try again in 10 minutes."},
      {"lower-case code", "start", 400, R"({"code":"auth_bad"})", "AUTH_UNAVAILABLE", kTryAgain},
      {"code starting with a digit", "start", 400, R"({"code":"9AUTH"})", "AUTH_UNAVAILABLE", kTryAgain},
      {"81-character code", "start", 400, R"({"code":")" + std::string(81, 'A') + R"("})", "AUTH_UNAVAILABLE",
       kTryAgain},
      {"200 with null", "start", 200, "null", "AUTH_RESPONSE_INVALID", kTryAgain},
      {"200 with invalid JSON", "start", 200, "{\"id\":", "AUTH_RESPONSE_INVALID", kTryAgain},
      {"200 with 70000 bytes of JSON", "start", 200, "\"" + std::string(69998, 'x') + "\"", "AUTH_RESPONSE_INVALID",
       kTryAgain},
  };
  // A new server per row starts the request count at zero, but pauses_ belongs to the fixture and
  // has to be cleared by hand.
  for (const auto& c : cases) {
    HttpsServer server(cert_, [&](const ServerRequest&, ServerConnection& conn) { conn.respond(c.status, c.body); });
    pauses_.clear();
    auto reply = api(origin_of(server)).post(c.path, Json::object());
    ASSERT_FALSE(reply.has_value()) << c.name;
    EXPECT_EQ(reply.error().code(), c.code) << c.name;
    EXPECT_EQ(reply.error().status(), c.status) << c.name;
    EXPECT_EQ(reply.error().message(), c.message) << c.name;
    EXPECT_EQ(server.requests().size(), 1u) << c.name;
    EXPECT_TRUE(pauses_.empty()) << c.name;
  }
}

// Without a Content-Length the client cannot refuse the body from its headers, so the limit has to
// hold for the bytes as they arrive. The end of the body is marked by closing the connection. The
// error keeps status 200, since the answer itself did come.
TEST_F(HttpApiServerTest, OversizedBodyWithoutLengthIsNotUsed) {
  HttpsServer server(cert_, [](const ServerRequest&, ServerConnection& c) {
    c.write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n");
    c.write("\"" + std::string(69998, 'x') + "\"");
  });
  auto reply = api(origin_of(server)).get("providers");
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().code(), "AUTH_RESPONSE_INVALID");
  EXPECT_EQ(reply.error().status(), 200);
}

TEST_F(HttpApiServerTest, BodyOfExactlyTheLimitIsUsed) {
  // 65534 letters and two quotes make 65536 bytes, the largest body that is accepted. The parsed
  // string is two shorter because the quotes are JSON syntax.
  std::string body = "\"" + std::string(65534, 'x') + "\"";
  HttpsServer server(cert_, [&](const ServerRequest&, ServerConnection& c) { c.respond(200, body); });
  auto reply = api(origin_of(server)).get("providers");
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->get<std::string>().size(), 65534u);
}

// The 302 itself becomes the error, with its own status. A followed redirect would show as a
// second request to the server.
TEST_F(HttpApiServerTest, RedirectIsNotFollowed) {
  HttpsServer server(cert_, [&](const ServerRequest&, ServerConnection& c) {
    c.respond(302, "", "text/plain", {{"Location", "/auth/elsewhere"}});
  });
  auto reply = api(origin_of(server)).post("start", Json::object());
  EXPECT_EQ(reply.error().code(), "AUTH_UNAVAILABLE");
  EXPECT_EQ(reply.error().status(), 302);
  EXPECT_EQ(server.requests().size(), 1u);
}

// The server answers after 3.5 s and the client gives up after 2 s, so the request arrives but its
// answer comes too late. A time-out is not retried, unlike a refused connection. Status 0 means
// that no HTTP answer was received, and the request id is then the one the client made.
TEST_F(HttpApiServerTest, TimeOutAfterOneAttempt) {
  // Time enough for the request to arrive also under the sanitizers.
  HttpsServer server(cert_, [](const ServerRequest&, ServerConnection& c) {
    std::this_thread::sleep_for(3500ms);
    c.respond(200, "{}");
  });
  auto reply = api(origin_of(server), 2000ms).post("start", Json::object());
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().code(), "AUTH_NETWORK_UNAVAILABLE");
  EXPECT_EQ(reply.error().status(), 0);
  EXPECT_EQ(reply.error().message(), kTryAgain);
  EXPECT_TRUE(reply.error().request_id().has_value());
  EXPECT_TRUE(pauses_.empty());
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(HttpApiServerTest, RefusedConnectionIsRetriedExceptOnRefresh) {
  // A port that was just free: nothing listens there.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero here, so bind lets the system choose a free one and getsockname reads back
  // which it was. The socket never listens, and closing it leaves a port that refuses connections.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // sin_port is in network byte order and must be converted before it is printed into the origin.
  const std::string origin = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  auto reply = api(origin).post("start", Json::object());
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().code(), "AUTH_NETWORK_UNAVAILABLE");
  EXPECT_EQ(reply.error().status(), 0);
  EXPECT_EQ(reply.error().message(), kBriefly);
  // Five pauses stand for six attempts; there is no server here whose requests could be counted.
  EXPECT_EQ(pauses_.size(), 5u);

  pauses_.clear();
  auto refresh = api(origin).post("refresh", Json::object());
  // On refresh a connection failure gives the "try again" text, whereas an empty 503 on refresh
  // gives the "briefly" one.
  EXPECT_EQ(refresh.error().message(), kTryAgain);
  EXPECT_TRUE(pauses_.empty());
}

TEST_F(HttpApiServerTest, ReferenceHeader) {
  // Upper-case digits show that the reference is reported exactly as received, without being
  // changed to lower case.
  const std::string reference = "0F0E0D0C-0B0A-4909-8807-060504030201";
  struct Case {
    std::string header;
    bool used;
  } cases[] = {{reference, true}, {"ref-42", false}};
  for (const auto& c : cases) {
    HttpsServer server(cert_, [&](const ServerRequest&, ServerConnection& conn) {
      conn.respond(400, R"({"code":"AUTH_EMAIL_INVALID"})", "application/json", {{"x-rilo-reference", c.header}});
    });
    auto reply = api(origin_of(server)).post("start", Json::object());
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().message(), "Enter a valid email address.");
    // A reference that is not a UUID, such as "ref-42", is ignored and the error keeps the id the
    // client sent. A 400 is not retried, so that id is in request 0.
    auto expected = c.used ? std::optional(reference) : server.requests().at(0).header("x-rilo-request-id");
    EXPECT_EQ(reply.error().request_id(), expected) << c.header;
  }
}

// The origin is set to a live server so that an empty request list proves the identifier stopped
// the call, and not an unreachable address. The error is a local one, made without any answer.
TEST_F(HttpApiServerTest, UnpinnedIdentifierSendsNothing) {
  HttpsServer server(cert_, [](const ServerRequest&, ServerConnection& c) { c.respond(200, "{}"); });
  Config config = Config::from_build_settings();
  ASSERT_TRUE(config.set_setting("API_ORIGIN", origin_of(server)).has_value());
  config.set_identifier(config.setting("PRODUCTION_IDENTIFIER") + ".kolvan-reviewer");
  HttpApi unpinned(pinned_api_origin(config), https_transport(config));
  auto reply = unpinned.post("start", Json::object());
  EXPECT_EQ(reply.error(), BrokerError::local("AUTH_CONNECTION_UNAVAILABLE", "Sign-in connection is unavailable."));
  EXPECT_TRUE(server.requests().empty());

  // The same build with the production identifier reaches it.
  config.set_identifier(config.setting("PRODUCTION_IDENTIFIER"));
  // The first client never got as far as a connection, so it needed no CA file. This one does
  // connect and must accept the test certificate. A new HttpApi is needed as well, because the
  // origin is worked out from the config when the client is constructed.
  ASSERT_TRUE(config.set_setting("EXTRA_CA_FILE", ca_file_).has_value());
  HttpApi pinned(pinned_api_origin(config), https_transport(config));
  EXPECT_TRUE(pinned.post("start", Json::object()).has_value());
  EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace rilo
