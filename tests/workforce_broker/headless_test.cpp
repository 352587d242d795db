// The workforce and account-choice commands through rilo-headless, against a
// scripted product API over HTTPS on 127.0.0.1.
#include <gtest/gtest.h>

#include <mutex>

#include "common/base64.hpp"
#include "support/https_server.hpp"
#include "support/testing.hpp"
#include "workforce_broker/broker.hpp"

namespace rilo {
namespace {

using namespace core;

using namespace workforce_broker;

using testing::HeadlessProcess;
using testing::HttpsServer;
using testing::ServerConnection;
using testing::ServerRequest;
using testing::TempDir;
using testing::TestCertificate;

// The id that the scripted "start" answer hands out. Tests pass it back to finish, and the
// namespace test cancels it without a start having happened.
const std::string kAttempt = "5d1e4a0c-7b2f-4c3d-9e8f-0a1b2c3d4e5f";
// Goes into the jti of each access token built below, so tokens "1" and "2" differ in text but
// name the same session.
const std::string kSid = "6f1c2a9e-0b1d-4c5e-8f7a-1234567890ab";
// Passed as accountKey and expected back unchanged in the account state.
const std::string kKey(64, 'c');
const Json kOidcConfig = {{"authority", "https://login.microsoftonline.com/tenant"},
                          {"clientId", "00000000-1111-2222-3333-444444444444"},
                          {"scope", "openid"}};

std::string b64url(const std::string& text) {
  return base64url_encode(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}
// Three dot-separated segments: a header, a payload with the session id and the salt, and a fixed
// third part. The salt is what lets a test tell the token from sign-in ("1") from the one a
// refresh returned ("2").
std::string access_token(const std::string& salt) {
  return b64url(R"({"alg":"none"})") + "." + b64url(R"({"jti":")" + kSid + R"(","n":")" + salt + R"("})") + ".sig";
}
std::string refresh_token(char letter) { return std::string(43, letter); }

// Milliseconds since the epoch on the real clock, the unit the scripted expiresAt values use. The
// answer lambdas call it per request, so an expiry counts from the moment of the answer, not from
// test setup.
std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The product API's sign-in endpoints, answered from a table the test
// changes as it goes; every request is kept.
class ScriptedApiServer {
 public:
  using Answer = std::pair<int, Json>;

  // The handler looks up the full request target, such as "/auth/start", and a target without an
  // entry gets a 404 that names itself NOT_SCRIPTED.
  ScriptedApiServer()
      : server_(cert_, [this](const ServerRequest& request, ServerConnection& c) {
          // Held until the response is sent, so a test can swap answers while the process is
          // talking to the server. The mutex is not recursive: an answer function that called on()
          // or reply() on this server would deadlock.
          std::lock_guard lock(mutex_);
          auto it = answers_.find(request.target);
          if (it == answers_.end()) {
            c.respond(404, R"({"code":"NOT_SCRIPTED"})");
            return;
          }
          auto [status, body] = it->second(request);
          c.respond(status, to_json_text(body));
        }) {}

  // Takes the bare endpoint name and adds the "/auth/" prefix the handler matches on. A second
  // call for the same name replaces the earlier answer, which then serves each later request.
  void on(const std::string& path, std::function<Answer(const ServerRequest&)> answer) {
    std::lock_guard lock(mutex_);
    answers_["/auth/" + path] = std::move(answer);
  }
  void reply(const std::string& path, int status, Json body) {
    // Status and body are captured by copy, so the same answer can be given any number of times
    // after the caller's values are gone.
    on(path, [status, body](const ServerRequest&) { return Answer{status, body}; });
  }
  // Keeps the server's order, so at(0) is the first match and back() the latest.
  std::vector<ServerRequest> requests(const std::string& path) const {
    std::vector<ServerRequest> out;
    for (auto& r : server_.requests())
      if (r.target == "/auth/" + path) out.push_back(r);
    return out;
  }
  // Counts requests across all endpoints. Tests compare it before and after a command to show that
  // nothing went over the network.
  std::size_t request_count() const { return server_.requests().size(); }

  // Builds the command line that points the process at this server's port and makes it accept the
  // test certificate, which is written into home. An empty identifier leaves the --identifier
  // option out altogether.
  std::vector<std::string> args(const std::string& home, const std::string& identifier = "") {
    std::vector<std::string> out = {"--home",    home,
                                    "--setting", "API_ORIGIN=https://127.0.0.1:" + std::to_string(server_.port()),
                                    "--ca-file", cert_.write_to(home).first};
    if (!identifier.empty()) {
      out.push_back("--identifier");
      out.push_back(identifier);
    }
    return out;
  }

 private:
  TestCertificate cert_ = TestCertificate::make();
  std::mutex mutex_;
  std::map<std::string, std::function<Answer(const ServerRequest&)>> answers_;
  // Declared last on purpose: members are built in order, so the certificate, mutex and table
  // exist before the server can call the handler, and the server is destroyed before them.
  HttpsServer server_;
};

// Drives one headless process for a test. call() numbers each command, waits for the answer with
// that id and keeps its text, so that transcript() can later be searched for secrets.
class Session {
 public:
  explicit Session(std::vector<std::string> args) : process_(std::move(args)) {}
  Json call(const std::string& cmd, Json args = Json::object(), const std::string& window = "main") {
    // Ids start at 1 and rise by one per call, which is how an answer is paired with its command.
    Json id = ++next_id_;
    process_.send(Json{{"id", id}, {"cmd", cmd}, {"args", std::move(args)}, {"window", window}});
    Json answer = process_.answer(id, std::chrono::seconds(60));
    everything_ += to_json_text(answer) + "\n";
    return answer;
  }
  // Sends a raw line with no id and waits for nothing; it serves control lines such as advance_ms.
  void send(const Json& line) { process_.send(line); }
  // Every line the process wrote so far, as text.
  std::string transcript() {
    std::string out = everything_;
    for (const auto& line : process_.seen()) out += to_json_text(line) + "\n";
    return out;
  }

 private:
  HeadlessProcess process_;
  int next_id_ = 0;
  std::string everything_;
};

// Compared with the whole "err" object, so a missing or additional field, such as the status an
// API error carries, fails the check as well as a wrong message.
Json broker_error(const std::string& code, const std::string& message) {
  return Json{{"kind", "local"}, {"code", code}, {"message", message}};
}

// Walks one account through its whole life in a single process: sign-in, cached and forced
// refresh, account choice, sign-out. The steps depend on each other: refresh token 'a' comes from
// the exchange, the forced refresh trades it for 'b', and sign-out must then revoke 'b'.
TEST(WorkforceHeadless, EmailSignInRefreshChoiceAndSignOut) {
  TempDir home;
  ScriptedApiServer api;
  api.reply("start", 200, Json{{"id", kAttempt}});
  api.on("exchange", [](const ServerRequest&) {
    return ScriptedApiServer::Answer{200, Json{{"accessToken", access_token("1")},
                                               {"refreshToken", refresh_token('a')},
                                               {"expiresAt", wall_ms() + 600000}}};
  });
  // This list has no refreshRecovery or refreshSessionBinding entry, and the refresh body checked
  // further down holds nothing but the refresh token.
  api.reply("providers", 200, Json{{"google", true}, {"email", true}, {"microsoft", true}});
  api.on("refresh", [](const ServerRequest&) {
    return ScriptedApiServer::Answer{200, Json{{"accessToken", access_token("2")},
                                               {"refreshToken", refresh_token('b')},
                                               {"expiresAt", wall_ms() + 600000}}};
  });
  api.reply("signout", 200, Json::object());
  Session app(api.args(home.path()));

  // Start, then finish with the code.
  Json started = app.call("workforce_sign_in_start", {{"method", "email"}, {"email", "user@example.com"}});
  ASSERT_TRUE(started.contains("ok")) << started.dump();
  EXPECT_EQ(started["ok"], (Json{{"route", "email"}, {"attemptId", kAttempt}}));
  auto start_requests = api.requests("start");
  ASSERT_EQ(start_requests.size(), 1u);
  auto start_body = parse_json(start_requests[0].body).value();
  EXPECT_EQ(start_body["method"], "email");
  EXPECT_EQ(start_body["surface"], "desktop");
  EXPECT_EQ(start_body["email"], "user@example.com");
  // The verifier is made by the host, not passed in by the command. It is kept here to be compared
  // with the one the exchange sends.
  EXPECT_TRUE(valid_session_secret(start_body["verifier"].get<std::string>()));
  EXPECT_TRUE(valid_uuid(start_requests[0].header("x-rilo-request-id").value_or("")));
  EXPECT_EQ(start_requests[0].header("cache-control"), "no-store");

  Json finished = app.call("workforce_sign_in_finish", {{"attemptId", kAttempt}, {"code", "123456"}});
  ASSERT_TRUE(finished.contains("ok")) << finished.dump();
  EXPECT_EQ(finished["ok"]["accessToken"], access_token("1"));
  EXPECT_TRUE(finished["ok"]["expiresAt"].is_number_integer());
  // Exactly accessToken and expiresAt: a refresh token added to this answer would make the size 3.
  EXPECT_EQ(finished["ok"].size(), 2u);
  auto exchange = parse_json(api.requests("exchange").at(0).body).value();
  // The finish command carries no verifier, so the host has to remember the one it sent with
  // "start" for this attempt.
  EXPECT_EQ(exchange, (Json{{"id", kAttempt}, {"verifier", start_body["verifier"]}, {"code", "123456"}}));

  // From memory, then forced through the API, then after 14 minutes.
  std::size_t before = api.request_count();
  Json fresh = app.call("workforce_session_refresh");
  EXPECT_EQ(fresh["ok"]["accessToken"], access_token("1"));
  // An unchanged count shows that the unforced refresh was answered without a request, while token
  // "1" still had about ten minutes left.
  EXPECT_EQ(api.request_count(), before);
  Json forced = app.call("workforce_session_refresh", {{"force", true}});
  ASSERT_TRUE(forced.contains("ok")) << forced.dump();
  EXPECT_EQ(forced["ok"]["accessToken"], access_token("2"));
  // The forced refresh spends token 'a' from the exchange; its answer brings 'b', which replaces
  // it.
  EXPECT_EQ(parse_json(api.requests("refresh").at(0).body).value(), (Json{{"refreshToken", refresh_token('a')}}));

  // Account state and choice.
  Json state = app.call("workforce_account_state", {{"config", kOidcConfig}});
  // Workforce is already selected after sign-in, but accountKey stays null until a choice is
  // saved.
  EXPECT_EQ(state["ok"], (Json{{"selected", "workforce"}, {"available", {"workforce"}}, {"accountKey", nullptr}}));
  Json chosen =
      app.call("workforce_account_choose", {{"config", kOidcConfig}, {"choice", "workforce"}, {"accountKey", kKey}});
  // The contains check has to come first: indexing a missing key yields null, so an error answer
  // would otherwise pass as a null "ok".
  EXPECT_TRUE(chosen.contains("ok") && chosen["ok"].is_null()) << chosen.dump();
  state = app.call("workforce_account_state", {{"config", kOidcConfig}});
  EXPECT_EQ(state["ok"], (Json{{"selected", "workforce"}, {"available", {"workforce"}}, {"accountKey", kKey}}));
  Json bad_choice =
      app.call("workforce_account_choose", {{"config", kOidcConfig}, {"choice", "Workforce"}, {"accountKey", kKey}});
  // The choice is case-sensitive, and a bad value is reported under the storage code with its own
  // message.
  EXPECT_EQ(bad_choice["err"], broker_error("SECURE_STORAGE_UNAVAILABLE", "Choose a valid Rilo account."));

  // Sign-out revokes the live token; the saved choice stays.
  Json out = app.call("workforce_sign_out");
  ASSERT_TRUE(out.contains("ok")) << out.dump();
  EXPECT_EQ(parse_json(api.requests("signout").back().body).value(), (Json{{"refreshToken", refresh_token('b')}}));
  state = app.call("workforce_account_state", {{"config", kOidcConfig}});
  // Only the session is gone: "available" is empty, while the selection and its key survive.
  EXPECT_EQ(state["ok"], (Json{{"selected", "workforce"}, {"available", Json::array()}, {"accountKey", kKey}}));
  Json gone =
      app.call("workforce_account_choose", {{"config", kOidcConfig}, {"choice", "workforce"}, {"accountKey", kKey}});
  // A saved choice is not enough to choose again; the sign-in behind it must still be stored.
  EXPECT_EQ(gone["err"]["message"], "The selected sign-in is no longer saved. Sign in again.");
  // With no session, refresh answers null instead of an error, so the client can tell signed out
  // from failed.
  EXPECT_EQ(app.call("workforce_session_refresh")["ok"], nullptr);

  // No refresh token ever reaches the web client.
  std::string transcript = app.transcript();
  // Searched after the last command so that the answers from sign-in, refresh and sign-out are all
  // covered, for the first token and its replacement.
  EXPECT_EQ(transcript.find(refresh_token('a')), std::string::npos);
  EXPECT_EQ(transcript.find(refresh_token('b')), std::string::npos);
}

// Shows that an unforced refresh goes to the API once the host's clock has passed the token's
// expiry.
TEST(WorkforceHeadless, RefreshAfterTimePassesAsksTheApi) {
  TempDir home;
  ScriptedApiServer api;
  api.reply("start", 200, Json{{"id", kAttempt}});
  // The host's clock stands still until advanced; expiries are set from the
  // server's real clock with room to spare on both sides.
  api.on("exchange", [](const ServerRequest&) {
    return ScriptedApiServer::Answer{200, Json{{"accessToken", access_token("1")},
                                               {"refreshToken", refresh_token('a')},
                                               {"expiresAt", wall_ms() + 600000}}};
  });
  // The new expiry adds the 840000 ms the host is about to be moved ahead. Seen from the advanced
  // clock, token "2" still has about 600000 ms left, instead of arriving already expired.
  api.on("refresh", [](const ServerRequest&) {
    return ScriptedApiServer::Answer{200, Json{{"accessToken", access_token("2")},
                                               {"refreshToken", refresh_token('b')},
                                               {"expiresAt", wall_ms() + 840000 + 600000}}};
  });
  api.reply("providers", 200, Json{{"google", true}, {"email", true}, {"microsoft", true}});
  Session app(api.args(home.path()));
  app.call("workforce_sign_in_start", {{"method", "email"}});
  ASSERT_TRUE(app.call("workforce_sign_in_finish", {{"attemptId", kAttempt}, {"code", "1"}}).contains("ok"));
  // 14 minutes against a token that lasts 10: the host's clock ends up about 240000 ms past the
  // expiry.
  app.send(Json{{"advance_ms", 840000}});
  Json refreshed = app.call("workforce_session_refresh");
  ASSERT_TRUE(refreshed.contains("ok")) << refreshed.dump();
  EXPECT_EQ(refreshed["ok"]["accessToken"], access_token("2"));
  // One request: the expired token is refreshed once, without the force argument.
  EXPECT_EQ(api.requests("refresh").size(), 1u);
}

// Covers refusals made before any network use, then the longest values that are still let through.
// The limits are tested from both sides: 321 and 320 bytes for the email, 33 and 32 for the code.
TEST(WorkforceHeadless, ArgumentChecksWindowGateAndNamespace) {
  TempDir home;
  ScriptedApiServer api;
  api.reply("start", 200, Json{{"id", kAttempt}});
  Session app(api.args(home.path()));
  const std::string popup = "provider-consent-0";
  const Json native_required = broker_error("NATIVE_REQUIRED", "Sign-in requires the main Rilo window.");

  // The first row combines a bad method with the popup window and expects the method error, which
  // pins the order: the method is checked before the window. The sign-in and account commands
  // refuse a popup with the same code but different messages.
  struct Case {
    std::string cmd;
    Json args;
    std::string window;
    Json err;
  } cases[] = {
      {"workforce_sign_in_start",
       {{"method", "Email"}},
       popup,
       broker_error("AUTH_METHOD_INVALID", "This sign-in option is unavailable.")},
      {"workforce_sign_in_start",
       {{"method", "email"}, {"email", std::string(321, 'e')}},
       "main",
       broker_error("AUTH_EMAIL_INVALID", "Enter a valid email address.")},
      {"workforce_sign_in_finish",
       {{"attemptId", kAttempt}, {"code", std::string(33, '1')}},
       "main",
       broker_error("AUTH_CODE_INVALID", "Enter the code from your email.")},
      {"workforce_sign_in_start", {{"method", "email"}}, popup, native_required},
      {"workforce_sign_in_finish", {{"attemptId", kAttempt}, {"code", "1"}}, popup, native_required},
      {"workforce_sign_in_cancel", Json::object(), popup, native_required},
      {"workforce_session_refresh", {{"force", true}}, popup, native_required},
      {"workforce_sign_out", Json::object(), popup, native_required},
      {"workforce_account_state",
       {{"config", kOidcConfig}},
       popup,
       broker_error("NATIVE_REQUIRED", "Open the main Rilo window.")},
      {"workforce_account_choose",
       {{"config", kOidcConfig}},
       popup,
       broker_error("NATIVE_REQUIRED", "Open the main Rilo window.")},
  };
  for (const auto& c : cases) {
    Json answer = app.call(c.cmd, c.args, c.window);
    EXPECT_EQ(answer["err"], c.err) << c.cmd << " " << answer.dump();
  }
  // "start" is scripted, so a command that slipped through would have been answered; the zero
  // count is what proves the refusals were local.
  EXPECT_EQ(api.request_count(), 0u);

  // A 320-byte address and a 32-byte code are sent on.
  Json long_email = app.call("workforce_sign_in_start", {{"method", "email"}, {"email", std::string(320, 'e')}});
  EXPECT_TRUE(long_email.contains("ok")) << long_email.dump();
  // Scripted only now, after the zero count. The API's code and status must both show up in the
  // error the client sees.
  api.reply("exchange", 400, Json{{"code", "AUTH_VERIFICATION_FAILED"}});
  Json long_code = app.call("workforce_sign_in_finish", {{"attemptId", kAttempt}, {"code", std::string(32, '1')}});
  EXPECT_EQ(long_code["err"]["code"], "AUTH_VERIFICATION_FAILED");
  EXPECT_EQ(long_code["err"]["status"], 400);
  // Just the 32-byte code reached the API; the 33-byte one and the popup's finish sent nothing.
  EXPECT_EQ(api.requests("exchange").size(), 1u);
}

// Runs two identifiers, one after the other, on the same home. The first is refused by each
// command tried; the second fails only where a sign-in connection is needed.
TEST(WorkforceHeadless, BuildsWithoutNamespaceOrOrigin) {
  TempDir home;
  ScriptedApiServer api;
  const std::string production = "example.rilo.desktop";
  {
    // Each block ends its Session before the next one begins, so the two processes do not share
    // the home at the same time.
    Session app(api.args(home.path(), production + ".sandbox"));
    const Json no_namespace =
        broker_error("SECURE_STORAGE_UNAVAILABLE", "This Rilo bundle has no approved credential namespace.");
    EXPECT_EQ(app.call("workforce_sign_in_start", {{"method", "email"}})["err"], no_namespace);
    // Even cancel, which succeeds for the other identifier, is refused here.
    EXPECT_EQ(app.call("workforce_sign_in_cancel")["err"], no_namespace);
    EXPECT_EQ(app.call("workforce_session_refresh")["err"], no_namespace);
  }
  {
    // Approved namespace, but no API origin pinned for this identifier.
    Session app(api.args(home.path(), production + ".kolvan-reviewer"));
    const Json unavailable = broker_error("AUTH_CONNECTION_UNAVAILABLE", "Sign-in connection is unavailable.");
    // The API_ORIGIN setting is still on the command line, yet start reports no connection for
    // this identifier.
    EXPECT_EQ(app.call("workforce_sign_in_start", {{"method", "google"}})["err"], unavailable);
    Json cancelled = app.call("workforce_sign_in_cancel", {{"attemptId", kAttempt}});
    // Cancelling an attempt that was not started is a success with a null result.
    EXPECT_TRUE(cancelled.contains("ok") && cancelled["ok"].is_null()) << cancelled.dump();
    EXPECT_EQ(app.call("workforce_session_refresh")["ok"], nullptr);  // nothing saved: no API call needed
    EXPECT_EQ(app.call("workforce_sign_out")["ok"], nullptr);
  }
  // Covers both blocks. An unscripted request would still be answered with a 404, so the count is
  // what shows that none was made.
  EXPECT_EQ(api.request_count(), 0u);
}

}  // namespace
}  // namespace rilo
