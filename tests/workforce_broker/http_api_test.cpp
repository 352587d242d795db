// The API client's rules against a scripted transport: retries, pauses,
// request ids and the answer table. The same rules against a real HTTPS
// server are in http_api_server_test.cpp.
#include "workforce_broker/http_api.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "workforce_broker/broker.hpp"

namespace rilo {
namespace {

using namespace core;

using namespace workforce_broker;

// Both texts are spelled out here again, so a change of wording in the client makes these tests
// fail.
constexpr const char* kTryAgain = "Sign-in is unavailable. Try again.";
constexpr const char* kBriefly = "Rilo is briefly unavailable. Wait a moment and try again.";
// The id passed to classify_outcome directly. It differs from kReference in every group, so a
// mix-up of the two shows at once.
const std::string kRequestId = "9a8b7c6d-1e2f-4a3b-8c4d-5e6f7a8b9c0d";
const std::string kReference = "AB12CD34-0000-4000-8000-00000000FFFF";

// Outlives the client and is written by reference from three places: the factory counts builds,
// the transport stores exchanges and the sleeper stores pauses. A test can therefore look at the
// traffic although the HttpApi owns the transport. Declare it before the HttpApi that uses it.
struct Recorded {
  std::vector<ApiExchange> exchanges;
  std::vector<std::chrono::milliseconds> pauses;
  int builds = 0;
};

class ScriptedTransport final : public ApiTransport {
 public:
  ScriptedTransport(Recorded& recorded, std::deque<ApiOutcome> script)
      : recorded_(recorded), script_(std::move(script)) {}
  // Stores the exchange before choosing the outcome, so failed attempts are counted too. Outcomes
  // are taken from the front until one is left, and that one is copied out for every later call.
  // The script must hold at least one outcome, as front() on an empty deque is undefined.
  ApiOutcome send(const ApiExchange& exchange) override {
    recorded_.exchanges.push_back(exchange);
    if (script_.size() > 1) {
      ApiOutcome next = std::move(script_.front());
      script_.pop_front();
      return next;
    }
    return script_.front();  // the last outcome repeats
  }

 private:
  Recorded& recorded_;
  std::deque<ApiOutcome> script_;
};

// Wires a client to a Recorded and a script. The factory holds its own copy of the script and
// copies it again for each transport, so a second build would start the script from the beginning;
// the builds counter would reveal that. Passing an error as the origin gives a client that has
// nowhere to send to.
HttpApi scripted_api(Recorded& recorded, std::deque<ApiOutcome> script,
                     Expected<std::string, BrokerError> origin = std::string("https://api.example")) {
  auto factory = [&recorded, script]() -> Result<std::unique_ptr<ApiTransport>> {
    ++recorded.builds;
    return std::make_unique<ScriptedTransport>(recorded, script);
  };
  return HttpApi(std::move(origin), factory,
                 [&recorded](std::chrono::milliseconds pause) { recorded.pauses.push_back(pause); });
}

// No body at all is different from an empty one: std::nullopt stands for a body over the size
// limit, while "" is a body that arrived with nothing in it. The reference is the one the server
// may send to replace the request id.
ApiOutcome answer(int status, std::optional<std::string> body, std::optional<std::string> reference = std::nullopt) {
  return ApiAnswer{status, std::move(reference), std::move(body)};
}

// Compares names exactly, including case, so tests must spell a header the way the client writes
// it: "Cache-Control" but "x-rilo-request-id". The first match wins.
std::optional<std::string> header(const ApiExchange& exchange, const std::string& name) {
  for (const auto& [n, v] : exchange.headers)
    if (n == name) return v;
  return std::nullopt;
}

// Covers the classification alone, without a client, sleeper or transport. Only 502, 503 and 504
// are retried, and only without a valid code and not on refresh; a 500 is final at once. A code is
// valid if it starts with an upper-case letter, goes on with upper-case letters, digits or
// underscores and has at most 80 characters. So 80 times A is reported as it is, while 81 times A
// on a 503 counts as no code and the answer is retried.
TEST(HttpApiClassify, AnswerTable) {
  struct Case {
    const char* name;
    std::string path;
    ApiOutcome outcome;
    // Success: the JSON text; failure: code, status, message, retried.
    std::optional<std::string> value;
    // The fields from here on are read for failures only. Success rows leave them out, which makes
    // them empty, zero and false.
    std::string code;
    int status;
    std::string message;
    bool retry;
  } cases[] = {
      {"object", "start", answer(200, R"({"id":"x"})"), R"({"id":"x"})"},
      {"any JSON type", "start", answer(204, "[1,2]"), "[1,2]"},
      {"false is a value", "start", answer(200, "false"), "false"},
      {"null body", "start", answer(200, "null"), {}, "AUTH_RESPONSE_INVALID", 200, kTryAgain, false},
      {"empty body", "start", answer(200, ""), {}, "AUTH_RESPONSE_INVALID", 200, kTryAgain, false},
      {"invalid JSON", "start", answer(200, "{"), {}, "AUTH_RESPONSE_INVALID", 200, kTryAgain, false},
      {"duplicate key", "start", answer(200, R"({"a":1,"a":2})"), {}, "AUTH_RESPONSE_INVALID", 200, kTryAgain, false},
      {"body too large", "start", answer(200, std::nullopt), {}, "AUTH_RESPONSE_INVALID", 200, kTryAgain, false},
      {"503 empty", "start", answer(503, ""), {}, "AUTH_UNAVAILABLE", 503, kBriefly, true},
      {"502 text", "start", answer(502, "<html>"), {}, "AUTH_UNAVAILABLE", 502, kBriefly, true},
      {"504 on refresh", "refresh", answer(504, ""), {}, "AUTH_UNAVAILABLE", 504, kBriefly, false},
      {"500 empty", "start", answer(500, ""), {}, "AUTH_UNAVAILABLE", 500, kTryAgain, false},
      {"302", "start", answer(302, ""), {}, "AUTH_UNAVAILABLE", 302, kTryAgain, false},
      {"101", "start", answer(101, ""), {}, "AUTH_UNAVAILABLE", 101, kTryAgain, false},
      {"503 with a code",
       "start",
       answer(503, R"({"code":"AUTH_UNAVAILABLE"})"),
       {},
       "AUTH_UNAVAILABLE",
       503,
       kTryAgain,
       false},
      {"429 rate limited",
       "start",
       answer(429, R"({"code":"AUTH_RATE_LIMITED","message":"ignored"})"),
       {},
       "AUTH_RATE_LIMITED",
       429,
       "Too many attempts. Try again in 10 minutes.",
       false},
      {"e-mail invalid",
       "start",
       answer(400, R"({"code":"AUTH_EMAIL_INVALID"})"),
       {},
       "AUTH_EMAIL_INVALID",
       400,
       "Enter a valid email address.",
       false},
      {"provider unavailable",
       "start",
       answer(409, R"({"code":"AUTH_PROVIDER_UNAVAILABLE"})"),
       {},
       "AUTH_PROVIDER_UNAVAILABLE",
       409,
       "This sign-in option is being set up. Try again shortly.",
       false},
      {"verification failed",
       "exchange",
       answer(401, R"({"code":"AUTH_VERIFICATION_FAILED"})"),
       {},
       "AUTH_VERIFICATION_FAILED",
       401,
       "Verification failed or expired. Try again.",
       false},
      {"other valid code", "start", answer(418, R"({"code":"X9_Y"})"), {}, "X9_Y", 418, kTryAgain, false},
      {"80-character code",
       "start",
       answer(400, R"({"code":")" + std::string(80, 'A') + R"("})"),
       {},
       std::string(80, 'A'),
       400,
       kTryAgain,
       false},
      {"81-character code",
       "start",
       answer(503, R"({"code":")" + std::string(81, 'A') + R"("})"),
       {},
       "AUTH_UNAVAILABLE",
       503,
       kBriefly,
       true},
      {"lower-case code",
       "start",
       answer(400, R"({"code":"auth_failed"})"),
       {},
       "AUTH_UNAVAILABLE",
       400,
       kTryAgain,
       false},
      {"code starts with a digit",
       "start",
       answer(400, R"({"code":"1AUTH"})"),
       {},
       "AUTH_UNAVAILABLE",
       400,
       kTryAgain,
       false},
      {"code starts with _",
       "start",
       answer(400, R"({"code":"_AUTH"})"),
       {},
       "AUTH_UNAVAILABLE",
       400,
       kTryAgain,
       false},
      {"code with a dash", "start", answer(400, R"({"code":"AUTH-X"})"), {}, "AUTH_UNAVAILABLE", 400, kTryAgain, false},
      {"empty code", "start", answer(400, R"({"code":""})"), {}, "AUTH_UNAVAILABLE", 400, kTryAgain, false},
      {"code not a string", "start", answer(400, R"({"code":7})"), {}, "AUTH_UNAVAILABLE", 400, kTryAgain, false},
      {"body an array", "start", answer(400, R"(["AUTH_X"])"), {}, "AUTH_UNAVAILABLE", 400, kTryAgain, false},
      {"time-out",
       "start",
       std::unexpected(ApiTransportFailure::TimedOut),
       {},
       "AUTH_NETWORK_UNAVAILABLE",
       0,
       kTryAgain,
       false},
      {"connection failure",
       "start",
       std::unexpected(ApiTransportFailure::Other),
       {},
       "AUTH_NETWORK_UNAVAILABLE",
       0,
       kBriefly,
       true},
      {"connection failure on refresh",
       "refresh",
       std::unexpected(ApiTransportFailure::Other),
       {},
       "AUTH_NETWORK_UNAVAILABLE",
       0,
       kTryAgain,
       false},
  };
  for (const auto& c : cases) {
    auto classified = classify_outcome(c.path, kRequestId, c.outcome);
    // Tests whether the row expects a value, not what the value is: the JSON text "false" is a
    // success as well.
    if (c.value) {
      ASSERT_TRUE(classified.result.has_value()) << c.name;
      // Compares the value after writing it out again, so the expected text must be in the compact
      // form that to_json_text produces.
      EXPECT_EQ(to_json_text(*classified.result), *c.value) << c.name;
      EXPECT_FALSE(classified.retry) << c.name;
      continue;
    }
    ASSERT_FALSE(classified.result.has_value()) << c.name;
    const BrokerError& e = classified.result.error();
    // An Api error comes from a request that was tried, even if no answer came; errors found
    // before sending are built with BrokerError::local.
    EXPECT_EQ(e.kind(), BrokerError::Kind::Api) << c.name;
    EXPECT_EQ(e.code(), c.code) << c.name;
    EXPECT_EQ(e.status(), c.status) << c.name;
    EXPECT_EQ(e.message(), c.message) << c.name;
    // No row sets a reference, so the id passed in must come back unchanged.
    EXPECT_EQ(e.request_id(), kRequestId) << c.name;
    EXPECT_EQ(classified.retry, c.retry) << c.name;
  }
}

// Both upper and lower case are accepted and kept. The reference with a trailing space is 37
// characters long and fails. The one ending in \xc3\xa9 has 36 characters but 37 bytes, because
// its last digit is replaced by a two-byte UTF-8 letter, so a check that counted characters would
// see the right length.
TEST(HttpApiClassify, ReferenceHeaderReplacesTheRequestIdOnlyWhenItIsAUuid) {
  struct Case {
    std::optional<std::string> reference;
    std::string expected;
  } cases[] = {
      {kReference, kReference},
      {"ab12cd34-0000-4000-8000-00000000ffff", "ab12cd34-0000-4000-8000-00000000ffff"},
      {"not-a-uuid", kRequestId},
      {kReference + " ", kRequestId},
      {"AB12CD34-0000-4000-8000-00000000FFF\xc3\xa9", kRequestId},
      {"", kRequestId},
      {std::nullopt, kRequestId},
  };
  for (const auto& c : cases) {
    // A 400 with an empty body is a failure for every row, so reading error() is valid.
    auto classified = classify_outcome("start", kRequestId, answer(400, "", c.reference));
    EXPECT_EQ(classified.result.error().request_id(), c.expected) << c.reference.value_or("(none)");
  }
}

TEST(HttpApi, RetriesWithTheSameRequestIdOnTheSchedule) {
  Recorded rec;
  // A script of one outcome repeats for ever, so each attempt gets the 503 and the client has to
  // stop by its own limit.
  HttpApi api = scripted_api(rec, {answer(503, "")});
  auto result = api.post("start", Json{{"method", "email"}});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code(), "AUTH_UNAVAILABLE");
  EXPECT_EQ(result.error().status(), 503);
  EXPECT_EQ(result.error().message(), kBriefly);
  ASSERT_EQ(rec.exchanges.size(), 6u);
  using std::chrono::milliseconds;
  EXPECT_EQ(rec.pauses, (std::vector<milliseconds>{milliseconds(1000), milliseconds(2000), milliseconds(4000),
                                                   milliseconds(8000), milliseconds(15000)}));
  const auto id = header(rec.exchanges[0], "x-rilo-request-id");
  ASSERT_TRUE(id && valid_uuid(*id));
  // Counting from 0, position 14 is the version digit of a UUID (8 + 1 + 4 + 1) and position 19
  // the variant digit (14 + 4 + 1). A random UUID has version 4 and a variant of 8, 9, a or b.
  EXPECT_EQ((*id)[14], '4');
  EXPECT_TRUE(std::string("89ab").find((*id)[19]) != std::string::npos);
  EXPECT_EQ(result.error().request_id(), id);
  // Each retry must repeat the whole request, body included, and not only the id. A body moved
  // into the first exchange would be empty in the second.
  for (const auto& ex : rec.exchanges) {
    EXPECT_EQ(header(ex, "x-rilo-request-id"), id);
    EXPECT_EQ(header(ex, "Cache-Control"), "no-store");
    EXPECT_EQ(header(ex, "Content-Type"), "application/json");
    EXPECT_TRUE(ex.post);
    EXPECT_EQ(ex.url, "https://api.example/auth/start");
    EXPECT_EQ(ex.body, R"({"method":"email"})");
  }
  EXPECT_EQ(rec.builds, 1);
}

TEST(HttpApi, RecoversWithinTheRetriesAndEachCallHasItsOwnId) {
  Recorded rec;
  // Two different retryable failures come before the success, which makes three exchanges with a
  // pause after each of the first two.
  HttpApi api = scripted_api(
      rec, {std::unexpected(ApiTransportFailure::Other), answer(502, ""), answer(200, R"({"google":true})")});
  auto result = api.get("providers");
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ((*result)["google"], true);
  EXPECT_EQ(rec.exchanges.size(), 3u);
  EXPECT_EQ(rec.pauses.size(), 2u);
  EXPECT_FALSE(rec.exchanges[0].post);
  // A GET has no body and so names no content type.
  EXPECT_EQ(header(rec.exchanges[0], "Content-Type"), std::nullopt);
  EXPECT_TRUE(rec.exchanges[0].body.empty());

  // The last scripted answer repeats, so this call succeeds at its first attempt and is exchange
  // 3. Exchange 2 was the final attempt of the call before, so the ids compared belong to
  // different calls.
  ASSERT_TRUE(api.get("providers").has_value());
  EXPECT_NE(header(rec.exchanges[2], "x-rilo-request-id"), header(rec.exchanges[3], "x-rilo-request-id"));
  EXPECT_EQ(rec.builds, 1);  // the transport is built once per object
}

TEST(HttpApi, RefreshIsNeverRetried) {
  // Both outcomes would be retried on another path. The second is wrapped in ApiOutcome because
  // all entries of the list must have one type.
  for (ApiOutcome outcome : {answer(503, ""), ApiOutcome(std::unexpected(ApiTransportFailure::Other))}) {
    Recorded rec;
    HttpApi api = scripted_api(rec, {outcome});
    auto result = api.post("refresh", Json{{"refreshToken", "x"}});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(rec.exchanges.size(), 1u);
    EXPECT_TRUE(rec.pauses.empty());
    // The outcome is true when it holds an answer: the 503 gives the "briefly" text, the
    // connection failure the "try again" one.
    EXPECT_EQ(result.error().message(), outcome ? kBriefly : kTryAgain);
  }
}

// The scripted answer would succeed, so any attempt to send would show. Zero builds prove that the
// origin is checked before the transport is made, and that constructing the client does not build
// one either.
TEST(HttpApi, OriginErrorFailsEveryCallWithoutSending) {
  Recorded rec;
  auto unpinned = BrokerError::local("AUTH_CONNECTION_UNAVAILABLE", "Sign-in connection is unavailable.");
  HttpApi api = scripted_api(rec, {answer(200, "{}")}, std::unexpected(unpinned));
  EXPECT_EQ(api.get("providers").error(), unpinned);
  EXPECT_EQ(api.post("start", Json::object()).error(), unpinned);
  EXPECT_EQ(rec.builds, 0);
  EXPECT_TRUE(rec.exchanges.empty());
}

// A failed build is remembered: the second call returns the same error without running the factory
// again. The factory's own text, "no certificates", does not reach the caller, who gets the same
// local error as for an origin that is not pinned.
TEST(HttpApi, TransportThatCannotBeBuiltIsKeptAsAnError) {
  int builds = 0;
  HttpApi api(std::string("https://api.example"), [&]() -> Result<std::unique_ptr<ApiTransport>> {
    ++builds;
    return fail("no certificates");
  });
  for (int i = 0; i < 2; ++i) {
    auto result = api.get("providers");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), BrokerError::local("AUTH_CONNECTION_UNAVAILABLE", "Sign-in connection is unavailable."));
  }
  EXPECT_EQ(builds, 1);
}

}  // namespace
}  // namespace rilo
