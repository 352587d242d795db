#include "workforce_broker/broker.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "fakes.hpp"

namespace rilo {
namespace {

using namespace core;

using namespace workforce_broker;

using testing::access_token;
using testing::api_error;
using testing::grant_json;
using testing::MemoryVault;
using testing::providers;
using testing::refresh_token;
using testing::ScriptedApi;

constexpr std::int64_t kStart = 1'700'000'000'000;
const std::string kAttempt = "0b0c9c4e-4f8f-4c55-9a51-7c8e2d1f3a60";
const std::string kSid = "6f1c2a9e-0b1d-4c5e-8f7a-1234567890ab";
const std::string kOtherSid = "7a7a7a7a-0b1d-4c5e-8f7a-1234567890ab";
const std::string kVerifier = std::string(40, 'v') + "-_9";

class BrokerTest : public ::testing::Test {
 protected:
  Broker broker;
  ScriptedApi api;
  MemoryVault vault;
  std::int64_t t = kStart;
  Now now = [this] { return t; };

  StartRequest start_request(SignInMethod method = SignInMethod::Email) {
    StartRequest r;
    r.method = method;
    r.email = "user@example.com";
    r.verifier = kVerifier;
    r.google_accounts_host = "accounts.google.com";
    return r;
  }

  // An e-mail sign-in that ends with refresh token `letter` and session id sid.
  AccessGrant sign_in(char letter, const std::string& sid = kSid, const std::string& attempt = kAttempt) {
    api.then("start", Json{{"id", attempt}});
    EXPECT_TRUE(broker.start(api, start_request(), now).has_value());
    api.then("exchange", grant_json(access_token(sid, std::string(1, letter)), refresh_token(letter), t + 900000));
    auto finished = broker.finish(api, vault, attempt, "123456", now);
    EXPECT_TRUE(finished.has_value() && finished->has_value());
    api.clear_calls();
    return finished && *finished ? **finished : AccessGrant{};
  }

  State state() { return broker.state_for_testing().value(); }
};

void expect_error(const BrokerError& error, const std::string& code, const std::string& message) {
  EXPECT_EQ(error.code(), code);
  EXPECT_EQ(error.message(), message);
}

// ---- Helpers ------------------------------------------------------------------

TEST(BrokerHelpers, ValidUuid) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"0b0c9c4e-4f8f-4c55-9a51-7c8e2d1f3a60", true},    {"0B0C9C4E-4F8F-1C55-0A51-7C8E2D1F3A60", true},
      {"0b0c9c4e4f8f4c559a517c8e2d1f3a60", false},       {"0b0c9c4e-4f8f-4c55-9a51-7c8e2d1f3a6", false},
      {"0b0c9c4e-4f8f-4c55-9a51-7c8e2d1f3a600", false},  {"0b0c9c4e-4f8f-4c55-9a517-c8e2d1f3a60", false},
      {"0b0c9c4g-4f8f-4c55-9a51-7c8e2d1f3a60", false},   {"0b0c9c4e-4f8f-4c55-9a51-7c8e2d1f3a60-", false},
      {"{0b0c9c4e-4f8f-4c55-9a51-7c8e2d1f3a60}", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_uuid(c.text), c.valid) << c.text;
}

TEST(BrokerHelpers, SessionIdIsTheUuidJtiOfThePayload) {
  using testing::b64url;
  struct Case {
    std::string token;
    std::optional<std::string> expected;
  } cases[] = {
      {access_token(kSid), kSid},
      {"h." + b64url(R"({"jti":")" + kSid + R"("})") + "==.s", kSid},  // trailing "=" is ignored
      {"h." + b64url(R"({"jti":")" + kSid + R"("})"), kSid},           // two segments still name it
      {"h." + b64url(R"({"jti":"not-a-uuid"})") + ".s", std::nullopt},
      {"h." + b64url(R"({"jti":7})") + ".s", std::nullopt},
      {"h." + b64url(R"(["jti"])") + ".s", std::nullopt},
      {"h." + b64url("not json") + ".s", std::nullopt},
      {"h.!!!.s", std::nullopt},
      {"no-dots-at-all", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(session_id(c.token), c.expected) << c.token;
}

TEST(BrokerHelpers, CheckedGrant) {
  const std::string at = access_token(kSid);
  const std::string rt = refresh_token('a');
  const std::int64_t now = kStart;
  struct Case {
    const char* name;
    Json reply;
    bool accepted;
  } cases[] = {
      {"valid", grant_json(at, rt, now + 900000), true},
      {"floating expiry", Json{{"accessToken", at}, {"refreshToken", rt}, {"expiresAt", double(now) + 1000.75}}, true},
      {"16 minutes ahead", grant_json(at, rt, now + 960000), false},
      {"one past 15 minutes", grant_json(at, rt, now + 900001), false},
      {"already expired", grant_json(at, rt, now), false},
      {"42-character refresh token", grant_json(at, rt.substr(1), now + 1000), false},
      {"44-character refresh token", grant_json(at, rt + "A", now + 1000), false},
      {"refresh token with +", grant_json(at, std::string(42, 'a') + "+", now + 1000), false},
      {"two-segment access token", grant_json("aaa.bbb", rt, now + 1000), false},
      {"four-segment access token", grant_json("a.b.c.d", rt, now + 1000), false},
      {"empty segment", grant_json("a..c", rt, now + 1000), false},
      {"padding in access token", grant_json("a.b=.c", rt, now + 1000), false},
      {"oversized access token", grant_json("a.b." + std::string(16381, 'c'), rt, now + 1000), false},
      {"expiry as text", Json{{"accessToken", at}, {"refreshToken", rt}, {"expiresAt", std::to_string(now + 1)}},
       false},
      {"missing refresh token", Json{{"accessToken", at}, {"expiresAt", now + 1000}}, false},
      {"not an object", Json::array({at, rt, now + 1000}), false},
  };
  for (const auto& c : cases) {
    auto grant = checked_grant(c.reply, now);
    EXPECT_EQ(grant.has_value(), c.accepted) << c.name;
    if (!grant) expect_error(grant.error(), "AUTH_RESPONSE_INVALID", "Sign-in could not be verified. Try again.");
  }
  EXPECT_EQ(checked_grant(grant_json("a.b." + std::string(16380, 'c'), rt, now + 1), now).has_value(), true);
  auto truncated =
      checked_grant(Json{{"accessToken", at}, {"refreshToken", rt}, {"expiresAt", double(now) + 1000.75}}, now);
  EXPECT_EQ(truncated->expires_at, now + 1000);
}

TEST(BrokerHelpers, RefreshNonceIsUnpaddedBase64UrlSha256) {
  std::string nonce = refresh_nonce(refresh_token('b'));
  EXPECT_EQ(nonce, "bkL2w4LEohDhAPMlBe9IB77LoRht80JadyCnu2fcnL4");
  EXPECT_EQ(nonce.size(), 43u);
}

TEST(BrokerHelpers, Readiness) {
  struct Case {
    const char* name;
    Json reply;
    std::optional<std::pair<bool, bool>> expected;
  } cases[] = {
      {"both", providers(true, true), std::pair{true, true}},
      {"recovery only", providers(true, false), std::pair{true, false}},
      {"neither given", Json{{"google", false}, {"email", true}, {"microsoft", false}}, std::pair{false, false}},
      {"binding without recovery", providers(false, true), std::nullopt},
      {"binding with recovery absent",
       Json{{"google", true}, {"email", true}, {"microsoft", true}, {"refreshSessionBinding", true}}, std::nullopt},
      {"recovery null", Json{{"google", true}, {"email", true}, {"microsoft", true}, {"refreshRecovery", nullptr}},
       std::nullopt},
      {"email missing", Json{{"google", true}, {"microsoft", true}}, std::nullopt},
      {"google as text", Json{{"google", "yes"}, {"email", true}, {"microsoft", true}}, std::nullopt},
      {"not an object", Json::array(), std::nullopt},
  };
  for (const auto& c : cases) {
    ScriptedApi api;
    api.then("providers", c.reply);
    auto ready = readiness(api);
    ASSERT_EQ(ready.has_value(), c.expected.has_value()) << c.name;
    if (ready) {
      EXPECT_EQ(ready->recovery, c.expected->first) << c.name;
      EXPECT_EQ(ready->binding, c.expected->second) << c.name;
    } else {
      expect_error(ready.error(), "AUTH_UNAVAILABLE", "Sign-in is unavailable. Try again.");
    }
    EXPECT_EQ(api.calls().at(0).method, "GET");
  }
  ScriptedApi failing;
  failing.then("providers", api_error("AUTH_UNAVAILABLE", 503));
  EXPECT_EQ(readiness(failing).error().status(), 503);
}

TEST(BrokerResults, NoRefreshTokenInWhatTheWebClientGets) {
  EXPECT_EQ(to_json_text(AccessGrant{"a.b.c", 17}.to_json()), R"({"accessToken":"a.b.c","expiresAt":17})");
  EXPECT_EQ(to_json_text(StartReply{"microsoft", std::nullopt, std::nullopt}.to_json()), R"({"route":"microsoft"})");
  EXPECT_EQ(to_json_text(StartReply{"google", "id", "https://x/"}.to_json()),
            R"({"route":"google","attemptId":"id","url":"https://x/"})");
}

// ---- Start ----------------------------------------------------------------------

TEST_F(BrokerTest, StartSendsTheRequestMembers) {
  struct Case {
    SignInMethod method;
    std::optional<std::string> email;
    bool routed;
    std::string body;
  } cases[] = {
      {SignInMethod::Email, "u@x.example", false,
       R"({"method":"email","surface":"desktop","verifier":")" + kVerifier + R"(","email":"u@x.example"})"},
      {SignInMethod::Email, "u@x.example", true,
       R"({"method":"email","surface":"desktop","verifier":")" + kVerifier +
           R"(","email":"u@x.example","routing":"auto"})"},
      {SignInMethod::Email, std::nullopt, false,
       R"({"method":"email","surface":"desktop","verifier":")" + kVerifier + R"("})"},
      {SignInMethod::Google, "u@x.example", true,
       R"({"method":"google","surface":"desktop","verifier":")" + kVerifier + R"(","email":"u@x.example"})"},
  };
  for (const auto& c : cases) {
    ScriptedApi api;
    api.then("start", api_error("AUTH_RATE_LIMITED", 429));
    StartRequest r = start_request(c.method);
    r.email = c.email;
    r.routed = c.routed;
    auto reply = broker.start(api, r, now);
    EXPECT_EQ(reply.error().status(), 429);
    ASSERT_EQ(api.calls().size(), 1u);
    EXPECT_EQ(to_json_text(api.calls()[0].body), c.body);
  }
}

TEST_F(BrokerTest, StartChecksTheVerifierAndTheReply) {
  struct Case {
    const char* name;
    std::string verifier;
    bool routed;
    std::optional<Json> reply;         // nullopt: no request expected
    std::optional<std::string> route;  // nullopt: fails with AUTH_START_INVALID
    bool stores_attempt;
  } cases[] = {
      {"42-character verifier", kVerifier.substr(1), false, std::nullopt, std::nullopt, false},
      {"verifier with +", std::string(42, 'v') + "+", false, std::nullopt, std::nullopt, false},
      {"valid id", kVerifier, false, Json{{"id", kAttempt}}, "email", true},
      {"id not a uuid", kVerifier, false, Json{{"id", "attempt-1"}}, std::nullopt, false},
      {"id as a number", kVerifier, false, Json{{"id", 12}}, std::nullopt, false},
      {"no id", kVerifier, false, Json::object(), std::nullopt, false},
      {"reply not an object", kVerifier, false, Json("x"), std::nullopt, false},
      {"routed to microsoft", kVerifier, true, Json{{"route", "microsoft"}}, "microsoft", false},
      {"routed to google", kVerifier, true, Json{{"route", "google"}, {"id", kAttempt}}, "google", false},
      {"routed but stays e-mail", kVerifier, true, Json{{"route", "email"}, {"id", kAttempt}}, "email", true},
      {"route ignored when not routed", kVerifier, false, Json{{"route", "microsoft"}}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    Broker broker;
    ScriptedApi api;
    if (c.reply) api.then("start", *c.reply);
    StartRequest r = start_request();
    r.verifier = c.verifier;
    r.routed = c.routed;
    auto reply = broker.start(api, r, now);
    EXPECT_EQ(api.calls().size(), c.reply ? 1u : 0u) << c.name;
    if (c.route) {
      ASSERT_TRUE(reply.has_value()) << c.name;
      EXPECT_EQ(reply->route, *c.route) << c.name;
      EXPECT_EQ(reply->attempt_id.has_value(), c.stores_attempt) << c.name;
    } else {
      ASSERT_FALSE(reply.has_value()) << c.name;
      expect_error(reply.error(), "AUTH_START_INVALID", "Sign-in could not start. Try again.");
    }
    EXPECT_EQ(broker.state_for_testing()->attempt.has_value(), c.stores_attempt) << c.name;
  }
}

TEST_F(BrokerTest, CancelDuringStartWins) {
  std::thread canceller;
  const auto before = broker.generation();
  api.then("start", Json{{"id", kAttempt}}, [&] {
    canceller = std::thread([&] { EXPECT_TRUE(broker.cancel(api, vault, std::nullopt).has_value()); });
    while (broker.generation() == before + 1) std::this_thread::yield();
  });
  auto reply = broker.start(api, start_request(), now);
  canceller.join();
  ASSERT_FALSE(reply.has_value());
  expect_error(reply.error(), "SIGN_IN_CANCELED", "Sign-in was canceled. Start again.");
  EXPECT_FALSE(state().attempt.has_value());
  // The abandoned attempt cannot be finished.
  auto finished = broker.finish(api, vault, kAttempt, "123456", now);
  expect_error(finished.error(), "AUTH_ATTEMPT_MISSING", "This sign-in expired. Start again.");
}

// ---- Finish ---------------------------------------------------------------------

TEST_F(BrokerTest, EmailSignInSavesAndAdopts) {
  vault.item = refresh_token('z');  // an older session of another run
  api.then("start", Json{{"id", kAttempt}});
  auto started = broker.start(api, start_request(), now);
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(to_json_text(started->to_json()), R"({"route":"email","attemptId":")" + kAttempt + R"("})");

  const std::string at = access_token(kSid);
  api.then("exchange", grant_json(at, refresh_token('a'), t + 600000)).always("signout", Json::object());
  auto finished = broker.finish(api, vault, kAttempt, "123456", now);
  ASSERT_TRUE(finished.has_value() && finished->has_value());
  EXPECT_EQ(**finished, (AccessGrant{at, t + 600000}));
  EXPECT_EQ(to_json_text(api.calls_to("exchange").at(0).body),
            R"({"id":")" + kAttempt + R"(","verifier":")" + kVerifier + R"(","code":"123456"})");
  EXPECT_EQ(vault.item, refresh_token('a'));
  EXPECT_EQ(api.revoked(), std::vector<std::string>{refresh_token('z')});
  State s = state();
  EXPECT_FALSE(s.attempt);
  EXPECT_EQ(s.finished_attempt, kAttempt);
  ASSERT_TRUE(s.session);
  EXPECT_EQ(s.session->session_id, kSid);
  EXPECT_EQ(s.session->adopted, t);
}

TEST_F(BrokerTest, RepeatedFinishAnswersTheSameGrantWithoutAnExchange) {
  AccessGrant first = sign_in('a');
  t += 5000;
  auto again = broker.finish(api, vault, kAttempt, "123456", now);
  ASSERT_TRUE(again.has_value() && again->has_value());
  EXPECT_EQ(**again, first);
  EXPECT_TRUE(api.calls().empty());
}

TEST_F(BrokerTest, FinishRefusals) {
  api.then("start", Json{{"id", kAttempt}});
  ASSERT_TRUE(broker.start(api, start_request(), now).has_value());

  auto other = broker.finish(api, vault, "11111111-2222-4333-8444-555555555555", "1", now);
  expect_error(other.error(), "AUTH_ATTEMPT_MISSING", "This sign-in expired. Start again.");
  auto no_code = broker.finish(api, vault, kAttempt, std::nullopt, now);
  expect_error(no_code.error(), "AUTH_ATTEMPT_MISSING", "Request a new email code.");

  api.then("exchange", api_error("AUTH_VERIFICATION_FAILED", 401));
  auto wrong_code = broker.finish(api, vault, kAttempt, "000000", now);
  EXPECT_EQ(wrong_code.error().code(), "AUTH_VERIFICATION_FAILED");  // e-mail: refused is an error

  api.then("exchange", grant_json(access_token(kSid), refresh_token('a'), t + 960000));
  auto bad_grant = broker.finish(api, vault, kAttempt, "123456", now);
  expect_error(bad_grant.error(), "AUTH_RESPONSE_INVALID", "Sign-in could not be verified. Try again.");

  EXPECT_TRUE(state().attempt.has_value());  // every refusal above keeps the attempt
  EXPECT_FALSE(vault.item.has_value());
  api.then("exchange", grant_json(access_token(kSid), refresh_token('a'), t + 1000));
  EXPECT_TRUE(broker.finish(api, vault, kAttempt, "123456", now).has_value());
}

TEST_F(BrokerTest, FailedSaveRevokesTheNewToken) {
  api.then("start", Json{{"id", kAttempt}});
  ASSERT_TRUE(broker.start(api, start_request(), now).has_value());
  vault.failing["save"] = "Secure sign-in storage is busy. Try again shortly.";
  api.then("exchange", grant_json(access_token(kSid), refresh_token('a'), t + 1000)).always("signout", nullptr);
  auto finished = broker.finish(api, vault, kAttempt, "123456", now);
  expect_error(finished.error(), "SECURE_STORAGE_UNAVAILABLE", "Secure sign-in storage is busy. Try again shortly.");
  EXPECT_EQ(api.revoked(), std::vector<std::string>{refresh_token('a')});
  EXPECT_FALSE(state().session.has_value());
}

TEST_F(BrokerTest, CancelDuringExchangeRevokesTheGrant) {
  api.then("start", Json{{"id", kAttempt}});
  ASSERT_TRUE(broker.start(api, start_request(), now).has_value());
  std::thread canceller;
  const auto before = broker.generation();
  api.then("exchange", grant_json(access_token(kSid), refresh_token('a'), t + 1000), [&] {
    canceller = std::thread([&] { EXPECT_TRUE(broker.cancel(api, vault, kAttempt).has_value()); });
    while (broker.generation() == before) std::this_thread::yield();
  });
  api.always("signout", nullptr);
  auto finished = broker.finish(api, vault, kAttempt, "123456", now);
  canceller.join();
  expect_error(finished.error(), "SIGN_IN_CANCELED", "Sign-in was canceled. Start again.");
  EXPECT_EQ(api.revoked(), std::vector<std::string>{refresh_token('a')});
  EXPECT_FALSE(vault.item.has_value());
  EXPECT_FALSE(state().session.has_value());
}

TEST_F(BrokerTest, CancelWhileSavingTakesTheSignInBack) {
  for (bool clear_fails : {false, true}) {
    Broker broker;
    ScriptedApi api;
    MemoryVault vault;
    api.then("start", Json{{"id", kAttempt}});
    ASSERT_TRUE(broker.start(api, start_request(), now).has_value());
    api.then("exchange", grant_json(access_token(kSid), refresh_token('a'), t + 1000)).always("signout", nullptr);
    if (clear_fails) vault.failing["clear"] = "Secure sign-in storage is unavailable.";
    std::thread canceller;
    std::optional<BrokerResult<void>> cancel_result;
    const auto before = broker.generation();
    vault.on_save = [&] {
      canceller = std::thread([&] { cancel_result = broker.cancel(api, vault, std::nullopt); });
      while (broker.generation() == before) std::this_thread::yield();
    };
    auto finished = broker.finish(api, vault, kAttempt, "123456", now);
    canceller.join();
    EXPECT_EQ(api.revoked(), std::vector<std::string>{refresh_token('a')});
    EXPECT_FALSE(broker.state_for_testing()->session.has_value());
    if (!clear_fails) {
      expect_error(finished.error(), "SIGN_IN_CANCELED", "Sign-in was canceled. Start again.");
      EXPECT_FALSE(vault.item.has_value());
      EXPECT_TRUE(cancel_result->has_value());
    } else {
      // The token stays saved; the failure is reported by finish and again by
      // the cancel that was waiting, and then dropped.
      expect_error(finished.error(), "SECURE_STORAGE_UNAVAILABLE", "Secure sign-in storage is unavailable.");
      EXPECT_EQ(vault.item, refresh_token('a'));
      ASSERT_FALSE(cancel_result->has_value());
      EXPECT_EQ(cancel_result->error(), finished.error());
      EXPECT_TRUE(broker.cancel(api, vault, std::nullopt).has_value());
    }
  }
}

TEST_F(BrokerTest, CancelOfAJustFinishedAttemptSignsOutAgain) {
  sign_in('a');
  api.always("signout", nullptr);
  ASSERT_TRUE(broker.cancel(api, vault, kAttempt).has_value());
  EXPECT_FALSE(vault.item.has_value());
  EXPECT_EQ(api.revoked(), std::vector<std::string>{refresh_token('a')});
  State s = state();
  EXPECT_FALSE(s.session || s.finished_attempt);

  // A cancel naming some other attempt leaves a session alone.
  sign_in('b');
  ASSERT_TRUE(broker.cancel(api, vault, "11111111-2222-4333-8444-555555555555").has_value());
  EXPECT_TRUE(state().session.has_value());
  EXPECT_EQ(vault.item, refresh_token('b'));

  // When the vault cannot be cleared the state is reset all the same.
  vault.failing["clear"] = "Secure sign-in storage is busy. Try again shortly.";
  auto cancelled = broker.cancel(api, vault, kAttempt);
  expect_error(cancelled.error(), "SECURE_STORAGE_UNAVAILABLE", "Secure sign-in storage is busy. Try again shortly.");
  EXPECT_FALSE(state().session.has_value());
}

TEST_F(BrokerTest, FinishSupersedesAPendingGrant) {
  sign_in('a');
  // A refresh whose result could not be saved leaves a pending grant.
  api.then("providers", providers(false, false))
      .then("refresh", grant_json(access_token(kSid, "b"), refresh_token('b'), t + 900000));
  vault.failing["rotate"] = "Secure sign-in storage is unavailable.";
  ASSERT_FALSE(broker.refresh(api, vault, true, now).has_value());
  ASSERT_TRUE(state().pending.has_value());
  vault.failing.clear();

  const std::string second = "22222222-2222-4333-8444-555555555555";
  api.then("start", Json{{"id", second}});
  ASSERT_TRUE(broker.start(api, start_request(), now).has_value());
  api.then("exchange", grant_json(access_token(kOtherSid), refresh_token('c'), t + 1000)).always("signout", nullptr);
  ASSERT_TRUE(broker.finish(api, vault, second, "123456", now).has_value());
  EXPECT_EQ(api.revoked(), (std::vector<std::string>{refresh_token('a'), refresh_token('b')}));
  EXPECT_FALSE(state().pending.has_value());
  EXPECT_EQ(vault.item, refresh_token('c'));
}

// ---- Google -----------------------------------------------------------------

TEST_F(BrokerTest, GoogleFinishBeforeConsentAndAfterTenMinutes) {
  api.then("start", Json{{"id", kAttempt}, {"url", "https://accounts.google.com/o/oauth2/v2/auth?client_id=x"}});
  auto started = broker.start(api, start_request(SignInMethod::Google), now);
  ASSERT_TRUE(started.has_value()) << started.error().code();
  EXPECT_EQ(started->url, "https://accounts.google.com/o/oauth2/v2/auth?client_id=x");

  api.then("exchange", api_error("AUTH_VERIFICATION_FAILED", 401));
  auto early = broker.finish(api, vault, kAttempt, std::nullopt, now);
  ASSERT_TRUE(early.has_value());
  EXPECT_FALSE(early->has_value());  // null: not consented yet
  EXPECT_EQ(to_json_text(api.calls_to("exchange").at(0).body),
            R"({"id":")" + kAttempt + R"(","verifier":")" + kVerifier + R"("})");

  auto with_code = broker.finish(api, vault, kAttempt, "123456", now);
  expect_error(with_code.error(), "AUTH_ATTEMPT_MISSING", "Request a new email code.");

  api.then("exchange", api_error("AUTH_VERIFICATION_FAILED", 400));
  EXPECT_EQ(broker.finish(api, vault, kAttempt, std::nullopt, now).error().status(), 400);
  EXPECT_TRUE(state().attempt.has_value());

  t += 600000;
  auto late = broker.finish(api, vault, kAttempt, std::nullopt, now);
  expect_error(late.error(), "AUTH_ATTEMPT_EXPIRED", "Google sign-in expired. Start again.");
  EXPECT_FALSE(state().attempt.has_value());
  EXPECT_EQ(api.calls_to("exchange").size(), 2u);
}

TEST_F(BrokerTest, GoogleFinishJustBeforeTenMinutesExchanges) {
  api.then("start", Json{{"id", kAttempt}, {"url", "https://accounts.google.com/o/oauth2/v2/auth"}});
  ASSERT_TRUE(broker.start(api, start_request(SignInMethod::Google), now).has_value());
  t += 599999;
  api.then("exchange", grant_json(access_token(kSid), refresh_token('a'), t + 1000));
  auto finished = broker.finish(api, vault, kAttempt, std::nullopt, now);
  ASSERT_TRUE(finished.has_value() && finished->has_value());
}

// ---- Refresh ------------------------------------------------------------------

TEST_F(BrokerTest, RefreshAnswersFromMemoryOnlyWhileFresh) {
  struct Case {
    std::int64_t expires_in;
    std::int64_t after;
    bool from_memory;
  } cases[] = {
      {900000, 0, true},      {900000, 59000, true},
      {900000, 839999, true}, {900000, 840000, false},  // 14 minutes after adoption
      {120000, 59999, true},  {120000, 60000, false},   // one minute left
  };
  for (const auto& c : cases) {
    Broker broker;
    ScriptedApi api;
    MemoryVault vault;
    t = kStart;
    api.then("start", Json{{"id", kAttempt}});
    ASSERT_TRUE(broker.start(api, start_request(), now).has_value());
    const std::string at = access_token(kSid);
    api.then("exchange", grant_json(at, refresh_token('a'), t + c.expires_in));
    ASSERT_TRUE(broker.finish(api, vault, kAttempt, "1", now).has_value());
    api.clear_calls();
    t += c.after;
    if (!c.from_memory)
      api.then("providers", providers(false, false))
          .then("refresh", grant_json(access_token(kSid, "b"), refresh_token('b'), t + 900000));
    auto refreshed = broker.refresh(api, vault, false, now);
    ASSERT_TRUE(refreshed.has_value() && refreshed->has_value()) << c.after;
    EXPECT_EQ((*refreshed)->access_token == at, c.from_memory) << c.after;
    EXPECT_EQ(api.calls().empty(), c.from_memory) << c.after;
  }
}

TEST_F(BrokerTest, ForcedRefreshRotatesThroughTheApi) {
  sign_in('a');
  const std::string next = access_token(kSid, "b");
  api.then("providers", providers(false, false)).then("refresh", grant_json(next, refresh_token('b'), t + 900000));
  auto refreshed = broker.refresh(api, vault, true, now);
  ASSERT_TRUE(refreshed.has_value() && refreshed->has_value());
  EXPECT_EQ((*refreshed)->access_token, next);
  EXPECT_EQ(to_json_text(api.calls_to("refresh").at(0).body), R"({"refreshToken":")" + refresh_token('a') + R"("})");
  EXPECT_EQ(vault.item, refresh_token('b'));
  // The rotated session is served from memory next.
  api.clear_calls();
  EXPECT_EQ((*broker.refresh(api, vault, false, now))->access_token, next);
  EXPECT_TRUE(api.calls().empty());
}

TEST_F(BrokerTest, RefreshWithoutSessionUsesTheSavedTokenOrAnswersNull) {
  auto nothing = broker.refresh(api, vault, false, now);
  ASSERT_TRUE(nothing.has_value());
  EXPECT_FALSE(nothing->has_value());

  vault.item = refresh_token('a');  // saved by an earlier run
  api.then("providers", providers(true, true))
      .then("refresh-recoverable", grant_json(access_token(kSid), refresh_token('b'), t + 900000));
  auto resumed = broker.refresh(api, vault, false, now);
  ASSERT_TRUE(resumed.has_value() && resumed->has_value());
  EXPECT_EQ(
      to_json_text(api.calls_to("refresh-recoverable").at(0).body),
      R"({"refreshToken":")" + refresh_token('a') + R"(","nonce":")" + refresh_nonce(refresh_token('a')) + R"("})");
  EXPECT_EQ(vault.item, refresh_token('b'));
  EXPECT_EQ(state().session->session_id, kSid);
}

TEST_F(BrokerTest, RefreshWithSessionButEmptyVaultNeedsVerification) {
  sign_in('a');
  vault.item.reset();  // signed out in another copy of the program
  auto refreshed = broker.refresh(api, vault, true, now);
  expect_error(refreshed.error(), "SIGN_IN_NEEDS_VERIFICATION", "Sign-in needs verification. Try again.");
  EXPECT_TRUE(state().needs_server_check);
}

TEST_F(BrokerTest, AnotherWindowsRotationWithAndWithoutSessionBinding) {
  // With binding: the recoverable refresh continues this session.
  {
    sign_in('a');
    vault.item = refresh_token('b');
    api.then("providers", providers(true, true))
        .then("refresh-recoverable", grant_json(access_token(kSid, "c"), refresh_token('c'), t + 900000));
    auto refreshed = broker.refresh(api, vault, true, now);
    ASSERT_TRUE(refreshed.has_value() && refreshed->has_value());
    EXPECT_EQ(to_json_text(api.calls_to("refresh-recoverable").at(0).body),
              R"({"refreshToken":")" + refresh_token('b') + R"(","nonce":")" + refresh_nonce(refresh_token('b')) +
                  R"(","expectedSessionId":")" + kSid + R"("})");
    EXPECT_EQ(vault.item, refresh_token('c'));
  }
  // Without binding: nothing proves the saved token continues this session.
  for (auto ready : {providers(true, false), providers(false, false)}) {
    Broker broker;
    ScriptedApi api;
    MemoryVault vault;
    api.then("start", Json{{"id", kAttempt}});
    ASSERT_TRUE(broker.start(api, start_request(), now).has_value());
    api.then("exchange", grant_json(access_token(kSid), refresh_token('a'), t + 900000));
    ASSERT_TRUE(broker.finish(api, vault, kAttempt, "1", now).has_value());
    vault.item = refresh_token('b');
    api.then("providers", ready);
    auto refreshed = broker.refresh(api, vault, true, now);
    expect_error(refreshed.error(), "SIGN_IN_NEEDS_VERIFICATION", "Sign-in needs verification. Try again.");
    EXPECT_EQ(vault.item, refresh_token('b'));
    EXPECT_TRUE(broker.state_for_testing()->needs_server_check);
    // Not answered from memory any more: the next refresh asks the API again.
    api.then("providers", ready);
    EXPECT_FALSE(broker.refresh(api, vault, false, now).has_value());
    EXPECT_EQ(api.calls_to("providers").size(), 2u);
  }
}

TEST_F(BrokerTest, RecoveredGrantOfAnotherSessionIsRefused) {
  sign_in('a');
  vault.item = refresh_token('b');
  api.then("providers", providers(true, true))
      .then("refresh-recoverable", grant_json(access_token(kOtherSid), refresh_token('c'), t + 900000));
  auto refreshed = broker.refresh(api, vault, true, now);
  expect_error(refreshed.error(), "SIGN_IN_NEEDS_VERIFICATION", "Sign-in needs verification. Try again.");
  EXPECT_FALSE(state().recovery.has_value());
  EXPECT_EQ(vault.item, refresh_token('b'));
}

TEST_F(BrokerTest, RecoverableRefresh503KeepsTheRecovery400MarksForServerCheck) {
  struct Case {
    std::uint16_t status;
    bool needs_server_check;
  } cases[] = {{503, false}, {429, false}, {408, false}, {400, true}};
  for (const auto& c : cases) {
    Broker broker;
    ScriptedApi api;
    MemoryVault vault;
    api.then("start", Json{{"id", kAttempt}});
    ASSERT_TRUE(broker.start(api, start_request(), now).has_value());
    api.then("exchange", grant_json(access_token(kSid), refresh_token('a'), t + 900000));
    ASSERT_TRUE(broker.finish(api, vault, kAttempt, "1", now).has_value());

    api.then("providers", providers(true, true)).then("refresh-recoverable", api_error("AUTH_UNAVAILABLE", c.status));
    auto refreshed = broker.refresh(api, vault, true, now);
    EXPECT_EQ(refreshed.error().status(), c.status);
    State s = broker.state_for_testing().value();
    EXPECT_EQ(s.needs_server_check, c.needs_server_check) << c.status;
    ASSERT_TRUE(s.recovery.has_value()) << c.status;
    // The next refresh repeats the same request without asking for providers.
    api.then("refresh-recoverable", grant_json(access_token(kSid, "b"), refresh_token('b'), t + 900000));
    ASSERT_TRUE(broker.refresh(api, vault, false, now).has_value()) << c.status;
    auto sent = api.calls_to("refresh-recoverable");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].body, sent[1].body);
    EXPECT_EQ(api.calls_to("providers").size(), 1u);
    EXPECT_EQ(vault.item, refresh_token('b'));
    EXPECT_FALSE(broker.state_for_testing()->needs_server_check);
  }
}

TEST_F(BrokerTest, TransportFailuresLeaveServerCheckAlone) {
  sign_in('a');
  api.then("providers", api_error("AUTH_NETWORK_UNAVAILABLE", 0));
  EXPECT_FALSE(broker.refresh(api, vault, true, now).has_value());
  EXPECT_FALSE(state().needs_server_check);
  // A local failure marks it.
  vault.failing["read"] = "Secure sign-in storage is unavailable.";
  EXPECT_FALSE(broker.refresh(api, vault, true, now).has_value());
  EXPECT_TRUE(state().needs_server_check);
}

TEST_F(BrokerTest, RefusedRecoveryFollowsTheVaultOnce) {
  sign_in('a');
  vault.item = refresh_token('b');
  api.then("providers", providers(true, true))
      .then("refresh-recoverable", api_error("AUTH_VERIFICATION_FAILED", 401),
            [&] { vault.item = refresh_token('c'); });
  api.then("refresh-recoverable", grant_json(access_token(kSid, "d"), refresh_token('d'), t + 900000));
  auto refreshed = broker.refresh(api, vault, true, now);
  ASSERT_TRUE(refreshed.has_value() && refreshed->has_value());
  auto sent = api.calls_to("refresh-recoverable");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].body["refreshToken"], refresh_token('c'));
  EXPECT_EQ(sent[1].body["nonce"], refresh_nonce(refresh_token('c')));
  EXPECT_EQ(sent[1].body["expectedSessionId"], kSid);
  EXPECT_EQ(vault.item, refresh_token('d'));

  // When the vault did not move, the refusal is returned and the recovery dropped.
  vault.item = refresh_token('e');
  api.then("providers", providers(true, true)).then("refresh-recoverable", api_error("AUTH_VERIFICATION_FAILED", 401));
  auto refused_once = broker.refresh(api, vault, true, now);
  EXPECT_EQ(refused_once.error().code(), "AUTH_VERIFICATION_FAILED");
  EXPECT_FALSE(state().recovery.has_value());
  EXPECT_TRUE(state().needs_server_check);
}

TEST_F(BrokerTest, PendingGrantIsSavedByTheNextRefresh) {
  sign_in('a');
  const std::string next = access_token(kSid, "b");
  api.then("providers", providers(false, false)).then("refresh", grant_json(next, refresh_token('b'), t + 900000));
  vault.failing["rotate"] = "Secure sign-in storage is busy. Try again shortly.";
  auto failed = broker.refresh(api, vault, true, now);
  expect_error(failed.error(), "SECURE_STORAGE_UNAVAILABLE", "Secure sign-in storage is busy. Try again shortly.");
  ASSERT_TRUE(state().pending.has_value());
  EXPECT_EQ(vault.item, refresh_token('a'));

  vault.failing.clear();
  api.clear_calls();
  auto saved = broker.refresh(api, vault, false, now);
  ASSERT_TRUE(saved.has_value() && saved->has_value());
  EXPECT_EQ((*saved)->access_token, next);
  EXPECT_TRUE(api.calls().empty());  // no second token spent
  EXPECT_EQ(vault.item, refresh_token('b'));
  EXPECT_FALSE(state().pending.has_value());
}

TEST_F(BrokerTest, PendingGrantDroppedWhenTheSessionChangedElsewhere) {
  sign_in('a');
  api.then("providers", providers(false, false))
      .then("refresh", grant_json(access_token(kSid, "b"), refresh_token('b'), t + 900000));
  vault.failing["rotate"] = "Secure sign-in storage is unavailable.";
  ASSERT_FALSE(broker.refresh(api, vault, true, now).has_value());
  vault.failing.clear();
  vault.item = refresh_token('z');
  auto changed = broker.refresh(api, vault, false, now);
  expect_error(changed.error(), "ACCOUNT_SESSION_CHANGED", "Sign-in changed in another Rilo window. Try again.");
  EXPECT_FALSE(state().pending.has_value());
  EXPECT_EQ(vault.item, refresh_token('z'));
}

TEST_F(BrokerTest, ProvidersWithBindingButNoRecovery) {
  sign_in('a');
  api.then("providers", Json{{"google", true}, {"email", true}, {"microsoft", true}, {"refreshSessionBinding", true}});
  auto refreshed = broker.refresh(api, vault, true, now);
  expect_error(refreshed.error(), "AUTH_UNAVAILABLE", "Sign-in is unavailable. Try again.");
  EXPECT_EQ(refreshed.error().kind(), BrokerError::Kind::Local);
  EXPECT_EQ(vault.item, refresh_token('a'));
}

TEST_F(BrokerTest, PoisonedStateLock) {
  broker.poison_for_testing();
  auto refreshed = broker.refresh(api, vault, false, now);
  expect_error(refreshed.error(), "SECURE_STORAGE_UNAVAILABLE",
               "Secure sign-in is unavailable. Restart Rilo and try again.");
  EXPECT_FALSE(broker.start(api, start_request(), now).has_value());
  EXPECT_TRUE(api.calls().empty());
}

// ---- Sign-out -------------------------------------------------------------------

TEST_F(BrokerTest, SignOutWithPendingGrantClearsEitherToken) {
  for (char saved : {'a', 'b', 'z'}) {
    Broker broker;
    ScriptedApi api;
    MemoryVault vault;
    api.then("start", Json{{"id", kAttempt}});
    ASSERT_TRUE(broker.start(api, start_request(), now).has_value());
    api.then("exchange", grant_json(access_token(kSid), refresh_token('a'), t + 900000));
    ASSERT_TRUE(broker.finish(api, vault, kAttempt, "1", now).has_value());
    api.then("providers", providers(false, false))
        .then("refresh", grant_json(access_token(kSid, "b"), refresh_token('b'), t + 900000));
    vault.failing["rotate"] = "Secure sign-in storage is unavailable.";
    ASSERT_FALSE(broker.refresh(api, vault, true, now).has_value());
    vault.failing.clear();
    vault.item = refresh_token(saved);
    api.clear_calls();
    api.always("signout", nullptr);
    ASSERT_TRUE(broker.sign_out(api, vault, now).has_value()) << saved;
    EXPECT_EQ(api.revoked(), std::vector<std::string>{refresh_token('b')});
    EXPECT_EQ(vault.item.has_value(), saved == 'z') << saved;  // a third token stays
    State s = broker.state_for_testing().value();
    EXPECT_FALSE(s.session || s.pending);
  }
}

TEST_F(BrokerTest, SignOutFailsWhenTheLiveTokenCannotBeRevoked) {
  sign_in('a');
  api.then("providers", providers(false, false)).then("signout", api_error("AUTH_UNAVAILABLE", 503));
  auto out = broker.sign_out(api, vault, now);
  EXPECT_EQ(out.error().status(), 503);
  EXPECT_EQ(vault.item, refresh_token('a'));
  EXPECT_TRUE(state().session.has_value());
}

TEST_F(BrokerTest, SignOutRevokesAndClears) {
  sign_in('a');
  api.then("providers", providers(false, false)).then("signout", nullptr);
  ASSERT_TRUE(broker.sign_out(api, vault, now).has_value());
  EXPECT_EQ(api.revoked(), std::vector<std::string>{refresh_token('a')});
  EXPECT_FALSE(vault.item.has_value());
  EXPECT_FALSE(broker.refresh(api, vault, false, now)->has_value());
}

TEST_F(BrokerTest, SignOutThroughRecoveryRevokesTheNewToken) {
  sign_in('a');
  api.then("providers", providers(true, true))
      .then("refresh-recoverable", grant_json(access_token(kSid, "b"), refresh_token('b'), t + 900000))
      .then("signout", nullptr);
  ASSERT_TRUE(broker.sign_out(api, vault, now).has_value());
  EXPECT_EQ(api.revoked(), std::vector<std::string>{refresh_token('b')});
  EXPECT_FALSE(vault.item.has_value());
}

TEST_F(BrokerTest, SignOutLeavesAnotherSessionsTokenWhenRecoveryIsRefused) {
  sign_in('a');
  vault.item = refresh_token('b');
  api.then("providers", providers(true, true))
      .then("refresh-recoverable", api_error("AUTH_VERIFICATION_FAILED", 401))
      .then("signout", nullptr);
  ASSERT_TRUE(broker.sign_out(api, vault, now).has_value());
  EXPECT_EQ(api.revoked(), std::vector<std::string>{refresh_token('a')});
  EXPECT_EQ(vault.item, refresh_token('b'));
  EXPECT_FALSE(state().session.has_value());
}

TEST_F(BrokerTest, SignOutOfADivergedSessionWithoutBindingNeedsVerification) {
  sign_in('a');
  vault.item = refresh_token('b');
  api.then("providers", providers(true, false));
  auto out = broker.sign_out(api, vault, now);
  expect_error(out.error(), "SIGN_IN_NEEDS_VERIFICATION", "Sign-in needs verification. Try again.");
  EXPECT_EQ(vault.item, refresh_token('b'));
}

TEST_F(BrokerTest, SignOutWithNothingSaved) {
  auto out = broker.sign_out(api, vault, now);
  EXPECT_TRUE(out.has_value());
  EXPECT_TRUE(api.calls().empty());
  sign_in('a');
  vault.item.reset();
  api.then("signout", api_error("AUTH_UNAVAILABLE", 500));  // ignored: the vault already forgot it
  EXPECT_TRUE(broker.sign_out(api, vault, now).has_value());
  EXPECT_EQ(api.revoked(), std::vector<std::string>{refresh_token('a')});
  EXPECT_FALSE(state().session.has_value());
}

TEST_F(BrokerTest, SignOutDropsTheAttempt) {
  api.then("start", Json{{"id", kAttempt}});
  ASSERT_TRUE(broker.start(api, start_request(), now).has_value());
  ASSERT_TRUE(broker.sign_out(api, vault, now).has_value());
  EXPECT_EQ(broker.finish(api, vault, kAttempt, "1", now).error().code(), "AUTH_ATTEMPT_MISSING");
}

}  // namespace
}  // namespace rilo
