/*
 * Tests of the HTTPS client against a real TLS server started inside each test. A test gives the
 * server a handler that plays one behaviour, sends through a client that trusts the server's
 * certificate, and then checks both sides: the response or failure the caller got, and the
 * requests the server recorded. The plain send cases come first, then connection reuse and
 * resending, body limits, streaming and the options. Several cases depend on timing, with a
 * handler that sleeps longer than the client is willing to wait.
 */
#include "http/client.hpp"

#include <atomic>
#include <filesystem>
#include <thread>

#include "core/config.hpp"
#include "support/https_server.hpp"
#include "support/testing.hpp"

namespace rilo {
namespace {

using namespace core;

using namespace std::chrono_literals;
using testing::HttpsServer;
using testing::ServerConnection;
using testing::ServerRequest;
using testing::TempDir;
using testing::TestCertificate;

// The members are initialised in the order they are declared, and ca_file_ is built from both dir_
// and cert_, so it has to stay last.
class HttpClientTest : public ::testing::Test {
 protected:
  // Builds a new client on each call, so tests that send several times also show what outlives a
  // single client. The time-out is long by default so that only tests that pass a short one run
  // into it.
  http::Client client(std::chrono::milliseconds timeout = 20s) {
    http::ClientOptions options;
    options.extra_ca_file = ca_file_;
    options.total_timeout = timeout;
    return MUST(http::Client::create(options));
  }

  TempDir dir_;
  TestCertificate cert_ = TestCertificate::make();
  std::string ca_file_ = cert_.write_to(dir_.path()).first;
};

TEST_F(HttpClientTest, SendsTheRequestAndReturnsTheAnswer) {
  HttpsServer server(cert_, [](const ServerRequest& request, ServerConnection& c) {
    c.respond(201, "{\"echo\":\"" + request.body + "\"}", "application/json", {{"X-Reference", "abc"}});
  });
  http::Request request;
  request.method = http::Method::Post;
  request.url = server.url("/token?x=1");
  request.headers = {{"Content-Type", std::string(http::kFormContentType)}, {"x-rilo-request-id", "r1"}};
  request.body = "a=1&b=two";
  auto response = client().send(request);
  ASSERT_TRUE(response.has_value()) << response.error().detail;
  EXPECT_EQ(response->status, 201);
  EXPECT_TRUE(response->ok());
  // The handler pastes the body into the JSON text unescaped, which works only because this body
  // holds no quotes or backslashes.
  EXPECT_EQ(response->body, "{\"echo\":\"a=1&b=two\"}");
  EXPECT_EQ(response->body_status, http::BodyStatus::Complete);
  // The server sent the name as X-Reference, so finding it in lower case shows that the case of a
  // header name does not matter.
  EXPECT_EQ(response->header("x-reference"), "abc");
  EXPECT_EQ(response->content_length, response->body.size());

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/token?x=1");
  EXPECT_EQ(seen[0].header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(seen[0].header("x-rilo-request-id"), "r1");
  // With an Expect header a client may hold the body back until the server sends an interim
  // answer, so none may go out.
  EXPECT_EQ(seen[0].header("expect"), std::nullopt);
  EXPECT_EQ(seen[0].body, "a=1&b=two");
}

TEST_F(HttpClientTest, GetSendsNoBody) {
  HttpsServer server(cert_, [](const ServerRequest&, ServerConnection& c) { c.respond(200, "null"); });
  // No method is named here, so this also pins GET as the default.
  auto response = client().send({.url = server.url("/auth/providers")});
  ASSERT_TRUE(response.has_value());
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].body, "");
}

TEST_F(HttpClientTest, RedirectsAreReturnedNotFollowed) {
  HttpsServer server(cert_, [&](const ServerRequest&, ServerConnection& c) {
    c.respond(302, "", "text/plain", {{"Location", "/elsewhere"}});
  });
  auto response = client().send({.url = server.url("/start")});
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status, 302);
  EXPECT_FALSE(response->ok());
  // A followed redirect would show up as a second request, for /elsewhere.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(HttpClientTest, OnlyHttpsIsSpoken) {
  HttpsServer server(cert_, [](const ServerRequest&, ServerConnection& c) { c.respond(200, "{}"); });
  // The first URL names the port the server really listens on, so a client that did speak plain
  // HTTP would reach something. The last one carries a line break that would otherwise start a
  // header line of its own.
  for (std::string url : {"http://127.0.0.1:" + std::to_string(server.port()) + "/", std::string("ftp://127.0.0.1/"),
                          std::string("not a url"), server.url("/\r\nX: y")}) {
    auto response = client().send({.url = url});
    ASSERT_FALSE(response.has_value()) << url;
    EXPECT_EQ(response.error().kind, http::Failure::Kind::Refused) << url << ": " << response.error().detail;
  }
  // The same line-break rule for header values: sent as it stands, this one would become two
  // headers.
  auto bad_header = client().send({.url = server.url(), .headers = {{"X-A", "1\r\nX-B: 2"}}});
  ASSERT_FALSE(bad_header.has_value());
  EXPECT_EQ(bad_header.error().kind, http::Failure::Kind::Refused);
  // Covers the refused URLs and the refused header together: a refusal has to come before a
  // request goes out.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpClientTest, AnUntrustedCertificateIsRefused) {
  HttpsServer server(cert_, [](const ServerRequest&, ServerConnection& c) { c.respond(200, "{}"); });
  // Default options name no extra certificate file, so nothing vouches for the certificate the
  // test server presents.
  auto system_only = MUST(http::Client::create({}));
  auto response = system_only.send({.url = server.url()});
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, http::Failure::Kind::Network);

  // Trusted certificate, but the name does not match it.
  auto other = TestCertificate::make("other");
  TempDir other_dir;
  // This client trusts a separately made certificate while the server goes on presenting cert_, so
  // having some extra file is not enough: it has to be the right one.
  http::ClientOptions options{.extra_ca_file = other.write_to(other_dir.path()).first};
  auto wrong_anchor = MUST(http::Client::create(options)).send({.url = server.url()});
  ASSERT_FALSE(wrong_anchor.has_value());
  EXPECT_TRUE(server.requests().empty());
}

// Clients are made per call; the extra certificate file is remembered only
// while it stays as it was.
TEST_F(HttpClientTest, TheExtraCertificateFileIsReadAgainOnceItChanges) {
  HttpsServer server(cert_, [](const ServerRequest&, ServerConnection& c) { c.respond(200, "{}"); });
  ASSERT_TRUE(client().send({.url = server.url()}).has_value());
  ASSERT_TRUE(client().send({.url = server.url()}).has_value());

  TempDir other_dir;
  // Only the content changes, the path stays the same. A memory keyed by the path alone would go
  // on accepting the server here.
  testing::write_file(ca_file_, testing::read_file(TestCertificate::make("other").write_to(other_dir.path()).first));
  EXPECT_FALSE(client().send({.url = server.url()}).has_value()) << "the old authority is still trusted";

  // With the file gone the failure already comes from create, before there is a client to send
  // with.
  std::filesystem::remove(ca_file_);
  EXPECT_FALSE(http::Client::create({.extra_ca_file = ca_file_}).has_value());
}

TEST_F(HttpClientTest, NoListenerIsANetworkFailure) {
  // Declared outside the block because the server must be destroyed before the port is used: it
  // ran only to obtain a port on which nothing listens afterwards.
  int port;
  {
    HttpsServer gone(cert_, [](const ServerRequest&, ServerConnection&) {});
    port = gone.port();
  }
  auto response = client().send({.url = "https://127.0.0.1:" + std::to_string(port) + "/"});
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, http::Failure::Kind::Network);
}

TEST_F(HttpClientTest, TheTotalTimeOutEndsASilentExchange) {
  HttpsServer server(cert_, [](const ServerRequest&, ServerConnection& c) {
    std::this_thread::sleep_for(1500ms);
    c.respond(200, "{}");
  });
  // The limit of 300 ms runs out well before the handler answers at 1500 ms.
  auto response = client(300ms).send({.url = server.url()});
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, http::Failure::Kind::Timeout);
}

TEST_F(HttpClientTest, RepeatableRequestsShareOneKeptAliveConnection) {
  HttpsServer server(cert_, [](const ServerRequest&, ServerConnection& c) { c.respond_keep_alive(200, "{}"); });
  // A failed ASSERT leaves only this lambda, not the test, so later sends still run; the count of
  // five requests below then catches what is missing.
  auto send = [&](http::Resend resend) {
    // A new Client each time, as each command makes its own: the process's
    // connections and TLS sessions serve them all.
    auto response =
        client().send({.method = http::Method::Post, .resend = resend, .url = server.url("/auth/x"), .body = "{}"});
    ASSERT_TRUE(response.has_value()) << response.error().detail;
    EXPECT_EQ(response->status, 200);
  };
  for (int i = 0; i < 3; ++i) send(http::Resend::OnClosedConnection);
  send(http::Resend::Never);
  send(http::Resend::OnClosedConnection);
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 5u);
  std::vector<int> connections;
  for (const auto& r : seen) connections.push_back(r.connection);
  // The request that may go out only once opened its own connection,
  // resuming the TLS session; the next repeatable one kept using that.
  EXPECT_EQ(connections, (std::vector<int>{1, 1, 1, 2, 2}));
  // Request 0 opens connection 1 with a full handshake. Request 3 is the first on connection 2, so
  // it is the one that can show a resumed session.
  EXPECT_FALSE(seen[0].tls_resumed);
  EXPECT_TRUE(seen[3].tls_resumed);
}

TEST_F(HttpClientTest, AConnectionTheServerClosedIsRetriedOnceOnlyWhenRepeatable) {
  struct Case {
    http::Resend resend;
    bool answered;
    std::vector<int> connections;  // of the requests the server saw
  } cases[] = {
      // Sent on the kept connection, which the server closes without an
      // answer: sent once more, on a fresh connection.
      {http::Resend::OnClosedConnection, true, {1, 1, 2}},
      // Sent on a fresh connection only; the server closes it without an
      // answer: no answer, and not sent again.
      {http::Resend::Never, false, {1, 2}},
  };
  for (const auto& c : cases) {
    // Starts from zero for each case. It stands before the server, whose handler refers to it, so
    // that it is destroyed after the server.
    std::atomic<int> count{0};
    HttpsServer server(cert_, [&](const ServerRequest&, ServerConnection& connection) {
      // The second request is dropped: the connection closes unanswered.
      if (++count != 2) connection.respond_keep_alive(200, "{}");
    });
    // Both cases begin with this answered request, which leaves a kept connection behind for the
    // second one to use or avoid.
    auto first = client().send({.resend = http::Resend::OnClosedConnection, .url = server.url("/a")});
    ASSERT_TRUE(first.has_value()) << first.error().detail;
    auto second =
        client().send({.method = http::Method::Post, .resend = c.resend, .url = server.url("/b"), .body = "token=1"});
    EXPECT_EQ(second.has_value(), c.answered) << (second ? "" : second.error().detail);
    auto seen = server.requests();
    std::vector<int> connections;
    for (const auto& r : seen) connections.push_back(r.connection);
    EXPECT_EQ(connections, c.connections);
    // Request 0 is the GET without a body. From there on each request, the repeated one included,
    // must carry the whole body again.
    for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(seen[i].body, "token=1");
  }
}

TEST_F(HttpClientTest, BodiesAreBoundedByTheLimit) {
  struct Case {
    const char* name;
    std::function<void(ServerConnection&)> reply;
    http::BodyStatus status;
    std::size_t kept;
  };
  constexpr std::size_t limit = 1000;
  std::string exact(limit, 'a');
  std::string over(limit + 1, 'b');
  const Case cases[] = {
      {"exactly the limit", [&](ServerConnection& c) { c.respond(200, exact); }, http::BodyStatus::Complete, limit},
      {"one byte over, announced",
       [&](ServerConnection& c) {
         // Announced larger than the limit: nothing is read, even when the body never comes.
         c.write("HTTP/1.1 200 OK\r\nContent-Length: 1001\r\n\r\n");
         // Longer than the client's 1 s limit, so a client that waited for the body would time out
         // instead of reporting NotRead.
         std::this_thread::sleep_for(1500ms);
       },
       http::BodyStatus::NotRead, 0},
      {"one byte over, unannounced",
       [&](ServerConnection& c) {
         // Without a Content-Length the body ends when the connection closes, so the client learns
         // the size only by reading: of 1001 bytes it keeps the first 1000 and reports TooLarge.
         c.write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
         c.write(over);
       },
       http::BodyStatus::TooLarge, limit},
      {"cut short", [&](ServerConnection& c) { c.write("HTTP/1.1 500 Oops\r\nContent-Length: 100\r\n\r\nonly ten.."); },
       http::BodyStatus::ReadFailed, 10},
  };
  for (const auto& test : cases) {
    HttpsServer server(cert_, [&](const ServerRequest&, ServerConnection& c) { test.reply(c); });
    auto response = client(1s).send({.url = server.url(), .body_limit = limit});
    // Once the status and headers have arrived there is a response, even when its body is cut
    // short or too large; body_status tells how the body fared.
    ASSERT_TRUE(response.has_value()) << test.name << ": " << response.error().detail;
    EXPECT_EQ(response->body_status, test.status) << test.name;
    EXPECT_EQ(response->body.size(), test.kept) << test.name;
  }
}

// ---- Streaming downloads ---------------------------------------------------

// What a streaming GET handed over.
struct Streamed {
  // A list rather than one value, so that a second start would be noticed. The optional keeps an
  // unannounced length apart from an announced length of zero.
  std::vector<std::optional<std::uint64_t>> starts;
  std::string body;
  std::size_t pieces = 0;
  // The largest value by default, which the count of pieces does not reach, so the receiver never
  // asks to stop.
  std::size_t stop_after = static_cast<std::size_t>(-1);

  // The handlers hold a pointer to this object, so it must stay in place and alive until the
  // streaming call returns.
  http::StreamHandlers handlers() {
    return {[this](std::optional<std::uint64_t> length) { starts.push_back(length); },
            [this](std::string_view piece) {
              body.append(piece);
              // The piece is stored before the decision, so the one that stops the transfer still
              // counts: with stop_after 1 the first piece is kept and false is returned.
              return ++pieces < stop_after;
            }};
  }
};

TEST_F(HttpClientTest, StreamingHandsOverTheBodyInPieces) {
  std::string big(3 * 1024 * 1024 + 7, '\0');
  // Since 131 is odd, the bytes pass through all 256 values before repeating (0, 131, 6, ...), so
  // lost or misplaced pieces are likely to show in the comparison.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131);
  HttpsServer server(cert_,
                     [&](const ServerRequest&, ServerConnection& c) { c.respond(200, big, "application/gzip"); });
  Streamed got;
  // The limit equals the size of the body exactly, which must still be accepted.
  auto response = client().stream_get({.url = server.url("/artifact"), .size_limit = big.size()}, got.handlers());
  ASSERT_TRUE(response.has_value()) << response.error().detail;
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body_status, http::StreamStatus::Complete);
  EXPECT_EQ(response->received, big.size());
  EXPECT_EQ(got.starts, (std::vector<std::optional<std::uint64_t>>{big.size()}));
  EXPECT_GT(got.pieces, 1u);
  // Compared inside EXPECT_TRUE so that a failure does not print two bodies of 3 MiB.
  EXPECT_TRUE(got.body == big);
  EXPECT_EQ(server.requests().at(0).method, "GET");

  // An empty body is started all the same.
  HttpsServer empty(cert_, [](const ServerRequest&, ServerConnection& c) { c.respond(200, ""); });
  Streamed none;
  response = client().stream_get({.url = empty.url(), .size_limit = 10}, none.handlers());
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->body_status, http::StreamStatus::Complete);
  // One start with a length of 0: an empty body is announced as empty, not as unknown.
  EXPECT_EQ(none.starts, (std::vector<std::optional<std::uint64_t>>{0}));
}

TEST_F(HttpClientTest, StreamingKeepsTheClientsRulesAndLimits) {
  // Being constexpr, it can be used by value in the lambdas below, which capture nothing.
  constexpr std::uint64_t limit = 1000;
  struct Case {
    const char* name;
    std::function<void(ServerConnection&)> reply;
    int status;
    http::StreamStatus body_status;
    std::size_t handed_over;
    // Stands last with a default, so only the case that stops early has to give it.
    std::size_t stop_after = static_cast<std::size_t>(-1);
  };
  const Case cases[] = {
      {"not found", [](ServerConnection& c) { c.respond(404, std::string(5000, 'x')); }, 404,
       http::StreamStatus::NotRead, 0},
      {"redirect",
       [](ServerConnection& c) {
         c.respond(302, "", "text/plain", {{"Location", "/elsewhere"}});
       },
       302, http::StreamStatus::NotRead, 0},
      {"announced over the limit",
       [](ServerConnection& c) {
         c.write("HTTP/1.1 200 OK\r\nContent-Length: 1001\r\n\r\n");
         std::this_thread::sleep_for(1500ms);
       },
       200, http::StreamStatus::NotRead, 0},
      {"unannounced over the limit",
       [](ServerConnection& c) {
         c.write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
         c.write(std::string(limit + 1, 'b'));
       },
       200, http::StreamStatus::TooLarge, limit},
      {"stopped by the receiver", [](ServerConnection& c) { c.respond(200, std::string(limit, 'c')); }, 200,
       http::StreamStatus::Stopped, limit, 1},
      {"cut short", [](ServerConnection& c) { c.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten.."); },
       200, http::StreamStatus::ReadFailed, 10},
      {"stalled",
       [](ServerConnection& c) {
         // Ten of 100 bytes arrive and the connection then stays open in silence for 2 s, past the
         // stall limit of 1 s. That sets it apart from the case before, where the connection ends
         // early.
         c.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten..");
         std::this_thread::sleep_for(2s);
       },
       200, http::StreamStatus::Stalled, 10},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    HttpsServer server(cert_, [&](const ServerRequest&, ServerConnection& c) { test.reply(c); });
    Streamed got;
    got.stop_after = test.stop_after;
    auto response =
        client(1s).stream_get({.url = server.url(), .size_limit = limit, .stall_timeout = 1s}, got.handlers());
    ASSERT_TRUE(response.has_value()) << response.error().detail;
    EXPECT_EQ(response->status, test.status);
    EXPECT_EQ(response->body_status, test.body_status);
    EXPECT_EQ(got.body.size(), test.handed_over);
    // The start handler runs only when a body is going to be handed over: not for a status other
    // than 200, nor for a length announced above the limit.
    EXPECT_EQ(got.starts.empty(), test.status != 200 || test.body_status == http::StreamStatus::NotRead);
    // Neither a redirect nor a transfer that broke off leads to a second request.
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

TEST_F(HttpClientTest, StreamingGivesUpOnAServerThatNeverAnswers) {
  HttpsServer server(cert_, [](const ServerRequest&, ServerConnection&) { std::this_thread::sleep_for(2s); });
  Streamed got;
  // The total time-out here is the default of 20 s, so it is the stall limit of 1 s that ends the
  // wait. As no status line came, the result is a failure and not a response marked Stalled.
  auto response = client().stream_get({.url = server.url(), .size_limit = 10, .stall_timeout = 1s}, got.handlers());
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, http::Failure::Kind::Timeout);
  // And never speaks anything but https.
  auto plain = client().stream_get({.url = "http://127.0.0.1:1/", .size_limit = 10}, got.handlers());
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error().kind, http::Failure::Kind::Refused);
  // Both calls share this receiver, so neither of them may have started a body.
  EXPECT_TRUE(got.starts.empty());
}

TEST(HttpClientOptions, ComeFromTheBuildSettings) {
  auto config = Config::from_build_settings();
  EXPECT_EQ(core::https_options(config).extra_ca_file, "");
  EXPECT_EQ(core::https_options(config).total_timeout, std::chrono::seconds(20));
  // The options are worked out from the config on each call, so the changed setting shows in the
  // next one.
  MUST(config.set_setting("EXTRA_CA_FILE", "/tmp/ca.pem"));
  EXPECT_EQ(core::https_options(config).extra_ca_file, "/tmp/ca.pem");
}

TEST(HttpClientOptions, AnUnusableExtraCertificateFileIsRefused) {
  TempDir dir;
  // This file exists and can be read but holds no certificate, which must be refused just like a
  // missing file, when the client is created and not at the first request.
  testing::write_file(dir / "empty.pem", "no certificate here\n");
  EXPECT_FALSE(http::Client::create({.extra_ca_file = dir / "missing.pem"}).has_value());
  EXPECT_FALSE(http::Client::create({.extra_ca_file = dir / "empty.pem"}).has_value());
}

}  // namespace
}  // namespace rilo
