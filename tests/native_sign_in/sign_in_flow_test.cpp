// The sign-in steps against a scripted token endpoint (a real HTTPS server on
// 127.0.0.1) and the in-memory credential store, for the answers a real
// provider is hard to make give: odd lifetimes, missing or malformed tokens,
// error statuses, oversized bodies. The real provider runs in
// provider/provider_test.cpp.
#include <thread>

#include "account_storage/account_storage.hpp"
#include "account_storage/credential_store.hpp"
#include "account_storage/oidc_session.hpp"
#include "account_storage/store_choice.hpp"
#include "common/base64.hpp"
#include "common/rfc3339.hpp"
#include "common/sys_net.hpp"
#include "native_sign_in/native_sign_in.hpp"
#include "support/fake_app.hpp"
#include "support/https_server.hpp"
#include "support/testing.hpp"
#include "url/form_urlencoded.hpp"
#include "url/url.hpp"

namespace rilo::native_sign_in {
namespace {

using namespace core;

using namespace std::chrono_literals;
using account_storage::MemoryCredentialStore;
using testing::HttpsServer;
using testing::ServerConnection;
using testing::ServerRequest;

// The fixture's scope(), saved() and save() share this name, so the tests look in the same place
// the sign-in steps write to.
constexpr const char* kNamespace = "example.rilo.desktop.oidc";

url::FormPairs form_of(const std::string& text) { return url::form_urlencoded_parse(text); }

// The first match wins, and a missing name gives the same "" as an empty value. A check against ""
// therefore can't tell the two apart; names_of() can.
std::string value_of(const url::FormPairs& pairs, std::string_view name) {
  for (const auto& [n, v] : pairs)
    if (n == name) return v;
  return "";
}

// Keeps order and repeats, so comparing the result with a list fixes the exact parameters, their
// order, and that none is sent twice.
std::vector<std::string> names_of(const url::FormPairs& pairs) {
  std::vector<std::string> names;
  for (const auto& [n, v] : pairs) names.push_back(n);
  return names;
}

std::string b64url(std::string_view text) {
  return base64url_encode(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Stands in for a sign-out that lands while the refresh token is saved.
class SignOutDuringSave final : public account_storage::CredentialStore {
 public:
  explicit SignOutDuringSave(std::shared_ptr<MemoryCredentialStore> inner) : inner_(std::move(inner)) {}
  account_storage::StoreResult<std::string> get(std::string_view s, std::string_view a) override {
    return inner_->get(s, a);
  }
  account_storage::StoreResult<void> set(std::string_view s, std::string_view a, std::string_view secret) override {
    // The inner store is written before the generation moves on, and the caller gets the store's
    // own result. The save thus looks successful, and only a generation check made after it can
    // notice the sign-out.
    auto done = inner_->set(s, a, secret);
    account_storage::oidc_session::advance_generation();
    return done;
  }
  account_storage::StoreResult<void> remove(std::string_view s, std::string_view a) override {
    return inner_->remove(s, a);
  }

 private:
  std::shared_ptr<MemoryCredentialStore> inner_;
};

// Fixture that joins a FakeApp, a throwaway certificate and one in-memory store. A test builds an
// HttpsServer with cert_, turns its URL into a config with config_for(), runs a step with scope(),
// and then looks at store_, the requests the server received and the URLs the app opened.
class SignInFlowTest : public ::testing::Test {
 protected:
  // Builds a new FakeApp, so URLs recorded by the former one are gone. Call scope() only
  // afterwards, because it is built from *app_. The settings go into the config before the app is
  // constructed from it.
  void use_store(std::shared_ptr<account_storage::CredentialStore> store) {
    Config config = Config::from_build_settings();
    MUST(config.set_setting("SIGN_IN_HOST", "127.0.0.1"));
    MUST(config.set_setting("EXTRA_CA_FILE", ca_file_));
    app_ = std::make_unique<testing::FakeApp>(config, home_.path());
    app_->manage(std::make_shared<account_storage::CredentialStoreChoice>(
        account_storage::CredentialStoreChoice{std::move(store)}));
  }
  void SetUp() override { use_store(store_); }

  // The authority carries a path, so the tests also see that endpoint paths are appended to it:
  // /tenant becomes /tenant/oauth2/v2.0/token.
  NativeOidcConfig config_for(const HttpsServer& server) {
    return {server.url("/tenant"), "rilo-desktop-test", "api.read"};
  }
  // Takes the generation that is current at the moment of the call. A scope kept across
  // advance_generation() is stale, which is how the sign-out tests make one; no test depends on
  // the generation's starting value.
  SignInScope scope() { return SignInScope{*app_, kNamespace, account_storage::oidc_session::current_generation()}; }

  // Reads store_ directly and not through the app, so it still shows the real contents when
  // use_store() has put a wrapper in front. A failed read also comes back as nullopt.
  std::optional<std::string> saved(const NativeOidcConfig& config) {
    auto value = store_->get(kNamespace, account_storage::oidc_account_key(config));
    if (!value) return std::nullopt;
    return *value;
  }
  void save(const NativeOidcConfig& config, const std::string& token) {
    ASSERT_TRUE(store_->set(kNamespace, account_storage::oidc_account_key(config), token).has_value());
  }

  // Plays the browser: waits for the URL the app opened and sends the
  // callback the provider would redirect to.
  std::thread browser(std::string code = "the-code") {
    // Counted on the calling thread before the new one starts, so browser() has to be called
    // before the step that opens the URL. In a loop of sign-ins this also keeps the previous
    // round's URL from being taken for the new one.
    std::size_t already = app_->opened_urls().size();
    // The code is captured by value because the parameter ends when browser() returns. The thread
    // uses the fixture through this, so it must be joined before the test ends.
    return std::thread([this, code, already] {
      // Waits at most 500 times 20 ms, about 10 seconds. If no URL appears the thread just ends,
      // so join() cannot hang on a step that failed early.
      for (int i = 0; i < 500 && app_->opened_urls().size() == already; ++i) std::this_thread::sleep_for(20ms);
      if (app_->opened_urls().size() == already) return;
      auto opened = url::parse(app_->opened_urls().back());
      auto pairs = form_of(opened->query.value_or(""));
      // The port comes from the redirect_uri in the opened URL, so the callback reaches whichever
      // port the app is listening on for this attempt.
      auto redirect = url::parse(value_of(pairs, "redirect_uri"));
      auto fd = sys::connect_loopback_tcp(*redirect->port);
      if (!fd) return;
      // The state is echoed from the opened URL, as a provider would do. The code is inserted
      // without percent-encoding, so pass only characters that may stand in a query as they are.
      std::string request = "GET /?code=" + code + "&state=" + value_of(pairs, "state") + " HTTP/1.1\r\n\r\n";
      (void)sys::write_all(fd->get(), ByteView(reinterpret_cast<const std::uint8_t*>(request.data()), request.size()));
      char buffer[4096];
      // Reads and drops the reply until the app closes the connection or an error occurs, so the
      // socket is not closed while the reply is still being written.
      while (true) {
        auto n = sys::recv(fd->get(), buffer, sizeof buffer);
        if (!n || *n == 0) break;
      }
    });
  }

  // Looks at the latest URL only and needs at least one to have been opened.
  url::FormPairs opened_query() {
    auto opened = url::parse(app_->opened_urls().back());
    return form_of(opened->query.value_or(""));
  }

  testing::TempDir home_;
  testing::TestCertificate cert_ = testing::TestCertificate::make();
  // The initializer uses cert_ and home_, and members are initialized in declaration order, so
  // this has to stay below both.
  std::string ca_file_ = cert_.write_to(home_.path()).first;
  std::shared_ptr<MemoryCredentialStore> store_ = std::make_shared<MemoryCredentialStore>();
  std::unique_ptr<testing::FakeApp> app_;
};

TEST_F(SignInFlowTest, SignInExchangesTheCodeWithItsVerifierAndSavesTheRefreshToken) {
  HttpsServer server(cert_, [](const ServerRequest&, ServerConnection& c) {
    c.respond(200, R"({"access_token":"at-1","expires_in":3600,"refresh_token":"rt-1","id_token":"x"})");
  });
  auto config = config_for(server);
  // Must start before sign_in(), which keeps the test thread busy until the callback has arrived.
  auto play = browser();
  auto token = sign_in(scope(), config, std::string(320, 'h'));
  // Joined before the first ASSERT: a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the whole process.
  play.join();
  ASSERT_TRUE(token.has_value()) << token.error();
  EXPECT_EQ(token->access_token, "at-1");
  EXPECT_EQ(token->account_key, account_storage::oidc_account_key(config));
  EXPECT_EQ(saved(config), "rt-1");

  auto query = opened_query();
  EXPECT_EQ(names_of(query),
            (std::vector<std::string>{"client_id", "response_type", "redirect_uri", "response_mode", "scope", "state",
                                      "code_challenge", "code_challenge_method", "prompt", "login_hint"}));
  EXPECT_EQ(value_of(query, "login_hint"), std::string(320, 'h'));
  // An ASSERT, because the next line indexes the first request. It also shows that the code is
  // sent just once.
  ASSERT_EQ(server.requests().size(), 1u);
  const auto exchange = server.requests()[0];
  EXPECT_EQ(exchange.target, "/tenant/oauth2/v2.0/token");
  EXPECT_EQ(exchange.header("content-type"), "application/x-www-form-urlencoded");
  auto body = form_of(exchange.body);
  EXPECT_EQ(names_of(body),
            (std::vector<std::string>{"client_id", "scope", "code", "redirect_uri", "grant_type", "code_verifier"}));
  // The configured scope comes first and the sign-in's own scopes follow it.
  EXPECT_EQ(value_of(body, "scope"), "api.read openid profile offline_access");
  EXPECT_EQ(value_of(body, "code"), "the-code");
  EXPECT_EQ(value_of(body, "redirect_uri"), value_of(query, "redirect_uri"));
  // PKCE allows verifiers of 43 to 128 characters, and 86 lies inside that range.
  EXPECT_EQ(value_of(body, "code_verifier").size(), 86u);
  // Ties the two requests together: the challenge sent through the browser has to be the one
  // derived from the verifier sent later to the token endpoint.
  EXPECT_EQ(pkce_challenge(value_of(body, "code_verifier")), value_of(query, "code_challenge"));
}

TEST_F(SignInFlowTest, TokenAnswersAreCheckedBeforeAnythingIsSaved) {
  struct Case {
    int status;
    std::string body;
    std::optional<std::string> error;  // nullopt: accepted
  };
  // One character more than 32768, for an access token that is refused on its length alone.
  const std::string big(32769, 'b');
  // The lifetimes sit on both sides of each limit: 60 and 86400 seconds are accepted, 59 and 86401
  // are not. A lifetime given as a string is reported as an invalid response, not as an invalid
  // lifetime, and a 302 counts as a rejection.
  const Case cases[] = {
      {200, R"({"access_token":"a","expires_in":60,"refresh_token":"r"})", std::nullopt},
      {200, R"({"access_token":"a","expires_in":86400,"refresh_token":"r"})", std::nullopt},
      {200, R"({"access_token":"a","expires_in":59,"refresh_token":"r"})",
       "The identity provider returned an invalid token lifetime."},
      {200, R"({"access_token":"a","expires_in":86401,"refresh_token":"r"})",
       "The identity provider returned an invalid token lifetime."},
      {200, R"({"access_token":"a","expires_in":"3600","refresh_token":"r"})",
       "The identity provider returned an invalid sign-in response."},
      {200, R"({"access_token":"a","expires_in":3600})", "The identity provider did not grant a renewable sign-in."},
      {200, R"({"access_token":"","expires_in":3600,"refresh_token":"r"})",
       "The identity provider returned an invalid access token."},
      {200, R"({"access_token":")" + big + R"(","expires_in":3600,"refresh_token":"r"})",
       "The identity provider returned an invalid access token."},
      {200, R"({"access_token":"a","expires_in":3600,"refresh_token":""})",
       "The identity provider returned an invalid refresh token."},
      {200, "not json", "The identity provider returned an invalid sign-in response."},
      {400, R"({"error":"invalid_grant"})", "The identity provider rejected the sign-in exchange."},
      {302, "", "The identity provider rejected the sign-in exchange."},
  };
  for (const auto& test : cases) {
    HttpsServer server(cert_, [&](const ServerRequest&, ServerConnection& c) { c.respond(test.status, test.body); });
    auto config = config_for(server);
    // Each case starts from a known saved token, so a failure that overwrote or removed it would
    // show up below.
    save(config, "earlier");
    // Calls the exchange step directly, so no browser thread is needed. The redirect address is
    // only a form value here and nothing has to listen on it.
    auto token = exchange_code(scope(), config, config.authority, "code", "verifier", "http://localhost:1");
    if (!test.error) {
      EXPECT_TRUE(token.has_value()) << test.body.substr(0, 80);
      EXPECT_EQ(saved(config), "r");
    } else {
      // The ASSERT protects the error() call below. The message is cut to 80 characters because
      // one body is more than 32 KB long.
      ASSERT_FALSE(token.has_value()) << test.body.substr(0, 80);
      EXPECT_EQ(token.error(), *test.error) << test.body.substr(0, 80);
      EXPECT_EQ(saved(config), "earlier") << "a failed sign-in keeps the earlier one";
    }
  }
}

TEST_F(SignInFlowTest, ExpiresAtIsTheLifetimeAfterNowInUtc) {
  HttpsServer server(cert_, [](const ServerRequest&, ServerConnection& c) {
    c.respond(200, R"({"access_token":"a","expires_in":3600,"refresh_token":"r"})");
  });
  auto token =
      MUST(exchange_code(scope(), config_for(server), config_for(server).authority, "c", "v", "http://localhost:1"));
  std::int64_t now = app_->clock().wall_ns();
  // Whole seconds plus the 3600 from the answer. The first 19 characters are the date and time
  // down to the second, as in 2000-01-01T00:00:00; the offset is checked separately and must be
  // written +00:00, not Z.
  std::string expected_prefix = format_rfc3339(now / 1'000'000'000 + 3600, 0).substr(0, 19);
  EXPECT_EQ(token.expires_at.substr(0, 19), expected_prefix);
  EXPECT_TRUE(token.expires_at.ends_with("+00:00"));
}

TEST_F(SignInFlowTest, ASignOutDuringTheSaveTakesTheTokenBackOut) {
  // The wrapper writes through to store_, so saved() sees what is really left after the step.
  use_store(std::make_shared<SignOutDuringSave>(store_));
  NativeOidcConfig config{"https://127.0.0.1/tenant", "rilo-desktop-test", "api.read"};
  TokenResponse response{"a", 3600, "r"};
  // The scope is still current when the step begins and goes stale inside set(). The token has
  // therefore been written by then, and the step has to remove it again as well as report the
  // change.
  auto token = finish_token(scope(), config, response);
  ASSERT_FALSE(token.has_value());
  EXPECT_EQ(token.error(), "ACCOUNT_SESSION_CHANGED");
  EXPECT_EQ(saved(config), std::nullopt);
}

TEST_F(SignInFlowTest, RefreshOutcomes) {
  struct Case {
    int status;
    std::string body;
    std::optional<std::string> error;
    std::optional<std::string> saved_after;
  };
  // A saved token is dropped only for status 400 with invalid_grant or interaction_required. The
  // same invalid_grant with status 401 keeps it, as do the other failures. A successful answer
  // without a new refresh token leaves r1 in place.
  const Case cases[] = {
      {200, R"({"access_token":"a2","expires_in":3600,"refresh_token":"r2"})", std::nullopt, "r2"},
      {200, R"({"access_token":"a2","expires_in":3600})", std::nullopt, "r1"},
      {400, R"({"error":"invalid_grant"})", "The saved Rilo sign-in expired. Sign in again.", std::nullopt},
      {400, R"({"error":"interaction_required"})", "The saved Rilo sign-in expired. Sign in again.", std::nullopt},
      {400, R"({"error":"invalid_request"})", "AUTH_PROVIDER_UNAVAILABLE", "r1"},
      {400, "not json", "AUTH_PROVIDER_UNAVAILABLE", "r1"},
      {401, R"({"error":"invalid_grant"})", "AUTH_PROVIDER_UNAVAILABLE", "r1"},
      {500, "", "AUTH_PROVIDER_UNAVAILABLE", "r1"},
      {200, R"({"access_token":"a2","expires_in":"3600"})",
       "The identity provider returned an invalid refresh response.", "r1"},
      {200, R"({"access_token":"a2","expires_in":30})", "The identity provider returned an invalid token lifetime.",
       "r1"},
  };
  for (const auto& test : cases) {
    HttpsServer server(cert_, [&](const ServerRequest&, ServerConnection& c) { c.respond(test.status, test.body); });
    auto config = config_for(server);
    save(config, "r1");
    auto token = refresh_token(scope(), config);
    EXPECT_EQ(token.has_value(), !test.error) << test.body;
    if (!token) {
      EXPECT_EQ(token.error(), *test.error) << test.body;
    }
    // Here nullopt means that the saved token must be gone.
    EXPECT_EQ(saved(config), test.saved_after) << test.body;
    // Exactly one request is expected for every outcome, so a retry after the 500 would fail the
    // test.
    ASSERT_EQ(server.requests().size(), 1u);
    auto body = form_of(server.requests()[0].body);
    EXPECT_EQ(names_of(body), (std::vector<std::string>{"client_id", "scope", "refresh_token", "grant_type"}));
    EXPECT_EQ(value_of(body, "refresh_token"), "r1");
  }
}

TEST_F(SignInFlowTest, RefreshWithoutASavedSignInOrAProvider) {
  NativeOidcConfig unreachable;
  {
    // Exists only to obtain an address. The server is destroyed at the end of this block, which
    // leaves a URL that nothing answers.
    HttpsServer gone(cert_, [](const ServerRequest&, ServerConnection&) {});
    unreachable = config_for(gone);
  }
  // Nothing is saved yet, so the missing sign-in is what gets reported, although the provider is
  // unreachable too. After the save below, the same call reaches the network and fails there.
  auto nothing = refresh_token(scope(), unreachable);
  ASSERT_FALSE(nothing.has_value());
  EXPECT_EQ(nothing.error(), "No secure Rilo sign-in is saved on this computer.");

  save(unreachable, "r1");
  auto offline = refresh_token(scope(), unreachable);
  ASSERT_FALSE(offline.has_value());
  EXPECT_EQ(offline.error(), "Rilo could not reach the identity provider.");
  EXPECT_EQ(saved(unreachable), "r1");
}

TEST_F(SignInFlowTest, PairingChecksTheNonceAndTheProof) {
  const std::string nonce(43, 'N');
  std::string id_token = b64url(R"({"alg":"RS256"})") + "." + b64url(R"({"nonce":")" + nonce + R"("})") + ".c2ln";
  std::string proof = R"({"id_token":")" + id_token + R"(","pad":")";
  // Pads the answer to exactly 65536 bytes. The 2 taken off is for the closing quote and brace, so
  // proof, filler and those two characters add up to the limit.
  std::string exact = proof + std::string(65536 - proof.size() - 2, 'p') + "\"}";
  struct Case {
    std::function<void(ServerConnection&)> reply;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {[&](ServerConnection& c) { c.respond(200, exact); }, std::nullopt},
      {[&](ServerConnection& c) {
         // Sent without a Content-Length, so the size is known only by reading. The extra space
         // makes 65537 bytes while the JSON stays valid, which leaves the size as the only reason
         // to refuse it.
         c.write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
         c.write(exact + " ");
       },
       "The identity provider returned an invalid verification proof."},
      {[&](ServerConnection& c) { c.write("HTTP/1.1 200 OK\r\nContent-Length: 65537\r\n\r\n{"); },
       "The identity provider did not complete this verification."},
      {[&](ServerConnection& c) { c.respond(500, exact); },
       "The identity provider did not complete this verification."},
      {[&](ServerConnection& c) { c.respond(200, R"({"id_token":"a.b"})"); },
       "The identity provider returned an invalid verification proof."},
  };
  for (const auto& test : cases) {
    HttpsServer server(cert_, [&](const ServerRequest&, ServerConnection& c) { test.reply(c); });
    auto config = config_for(server);
    config.scope = "";  // pairing uses its own scope
    save(config, "untouched");
    auto play = browser();
    auto result = pairing_reauthenticate(scope(), config, nonce, std::string("a\tb"));
    play.join();
    if (!test.error) {
      EXPECT_EQ(result, id_token);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), *test.error);
    }
    auto query = opened_query();
    EXPECT_EQ(value_of(query, "login_hint"), "") << "a hint with a control character is left out";
    EXPECT_EQ(value_of(query, "scope"), "openid profile");
    auto body = form_of(server.requests().at(0).body);
    EXPECT_EQ(names_of(body),
              (std::vector<std::string>{"client_id", "scope", "code", "redirect_uri", "grant_type", "code_verifier"}));
    EXPECT_EQ(value_of(body, "scope"), "openid profile");
    // Pairing only proves who is signed in; it must leave the saved refresh token alone, whether
    // it succeeds or fails.
    EXPECT_EQ(saved(config), "untouched");
  }
}

TEST_F(SignInFlowTest, PairingRefusesAMalformedNonceBeforeOpeningTheBrowser) {
  NativeOidcConfig config{"https://127.0.0.1/tenant", "rilo-desktop-test", ""};
  // One character short, one too long, and the right length of 43 but with a character outside the
  // base64url alphabet.
  for (std::string nonce : {std::string(42, 'N'), std::string(44, 'N'), std::string(42, 'N') + "="}) {
    // No browser thread is running, so nothing would answer a callback: the refusal has to come
    // before the URL is opened.
    auto result = pairing_reauthenticate(scope(), config, nonce, std::nullopt);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "Rilo needs a current verification challenge.");
  }
  EXPECT_TRUE(app_->opened_urls().empty());
}

TEST_F(SignInFlowTest, EveryStepNoticesASignOut) {
  // Taken before the generation moves on; the other way round the scope would be current.
  auto stale = scope();
  account_storage::oidc_session::advance_generation();
  NativeOidcConfig config{"https://127.0.0.1/tenant", "rilo-desktop-test", "api.read"};
  EXPECT_EQ(sign_in(stale, config, std::nullopt).error(), "ACCOUNT_SESSION_CHANGED");
  EXPECT_EQ(exchange_code(stale, config, config.authority, "c", "v", "http://localhost:1").error(),
            "ACCOUNT_SESSION_CHANGED");
  // The response itself is valid, as the same values with a current scope get as far as the save
  // in the test above, so only the stale scope can be the cause.
  EXPECT_EQ(finish_token(stale, config, TokenResponse{"a", 3600, "r"}).error(), "ACCOUNT_SESSION_CHANGED");
  EXPECT_EQ(pairing_reauthenticate(stale, config, std::string(43, 'N'), std::nullopt).error(),
            "ACCOUNT_SESSION_CHANGED");
  EXPECT_EQ(saved(config), std::nullopt);
  EXPECT_TRUE(app_->opened_urls().empty());
}

}  // namespace
}  // namespace rilo::native_sign_in
