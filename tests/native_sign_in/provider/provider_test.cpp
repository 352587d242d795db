// Native sign-in against a real OpenID Connect provider (the npm package
// oidc-provider, pinned by package-lock.json) over HTTPS on 127.0.0.1, with
// the real rilo-headless binary keeping its refresh tokens in a real Secret
// Service (gnome-keyring in a private D-Bus session). The browser's part is
// played by browser.mjs, which takes the URL the app handed to the browser,
// goes through the provider's pages and lands on the app's loopback callback.
//
// Run by run-provider-tests.sh, which installs the provider with `npm ci`
// and starts the keyring session.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <thread>

#include "common/base64.hpp"
#include "common/crypto.hpp"
#include "support/https_server.hpp"
#include "support/testing.hpp"

namespace rilo {
namespace {

using namespace std::chrono_literals;
using testing::HeadlessProcess;
using testing::TempDir;

// Drives the app through sign-in, refresh, pairing and sign-out, and compares its answers with
// what the keyring holds. The suite shares one provider process and certificate, while each test
// that is not skipped starts its own app on its own home directory. An interactive call has a
// fixed order: send the command, take the URL the app opened, let the scripted browser finish,
// then read the answer by its id. Helper programs go through one fork-and-exec function that
// returns their exit status and standard output.
struct Ran {
  int exit = -1;
  std::string out;
};

// Runs a program to its end with the given extra environment and input.
Ran run(std::vector<std::string> argv, std::vector<std::string> env = {}, const std::string& input = "") {
  int in[2], out[2];
  // dup2 clears close-on-exec on descriptors 0 and 1, so the program keeps only those two pipe
  // ends. If it also inherited in[1], it would hold its own input open and never read end of file.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) std::abort();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    // putenv keeps the pointer and does not copy the string. The strings live in the child's copy
    // of env, which lasts until exec replaces the process.
    for (auto& e : env) putenv(e.data());
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only when exec fails. _exit skips the exit handlers and buffered output inherited
    // from the test process, and 127 is the shell's status for a command that was not found.
    _exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  if (!input.empty()) (void)!::write(in[1], input.data(), input.size());
  ::close(in[1]);
  Ran ran;
  // The output is read to its end before waitpid, because a child blocked on a full pipe would
  // never exit.
  char buffer[65536];
  ssize_t n;
  while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) ran.out.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal has no exit status and is reported as -1.
  ran.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ran;
}

// An unset variable gives an empty string, which SetUpTestSuite takes as the sign not to start the
// provider.
std::string provider_dir() {
  const char* dir = std::getenv("RILO_PROVIDER_DIR");
  return dir ? dir : "";
}

// The provider: node server.mjs, stopped by its pid at the end.
class ProviderServer {
 public:
  // Starts node with its standard output on a pipe and returns once a first line has come, the
  // output has ended or the wait has run out. The constructor does not report failure itself: the
  // port stays 0, and SetUp asserts on that.
  ProviderServer(const std::string& cert, const std::string& key, const std::string& tenant) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) std::abort();
    std::string script = provider_dir() + "/server.mjs";
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      // Its warnings and errors, for a look when a test fails.
      int log = ::open((provider_dir() + "/server.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(log, 2);
      execlp("node", "node", script.c_str(), "--cert", cert.c_str(), "--key", key.c_str(), "--tenant", tenant.c_str(),
             "--client", "rilo-desktop-test", static_cast<char*>(nullptr));
      _exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c;
    // The 30000 ms apply to each byte waited for, not to the whole line. Reading one byte at a
    // time stops exactly at the newline.
    pollfd p{out[0], POLLIN, 0};
    while (poll(&p, 1, 30000) > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    // "READY 4433" gives port 4433, since the number starts at offset 6. A line with another
    // beginning leaves the port at 0.
    if (line.rfind("READY ", 0) == 0) port_ = std::stoi(line.substr(6));
  }
  ~ProviderServer() {
    // A failed fork leaves -1 here, and kill with -1 would signal every process the user may
    // signal. Waiting after SIGTERM reaps the child, so the provider is gone before its
    // certificate directory is deleted.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status;
      waitpid(pid_, &status, 0);
    }
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// Splits a URL's query into [name, value] pairs, keeping order and duplicates so that tests can
// compare the exact parameter list. "?a=1&b=x%20y" becomes [["a","1"],["b","x y"]]. Only values
// are decoded; a URL without a question mark gives an empty array.
Json query_pairs(const std::string& url) {
  Json pairs = Json::array();
  auto q = url.find('?');
  if (q == std::string::npos) return pairs;
  std::string query = url.substr(q + 1);
  std::size_t from = 0;
  // The <= lets an empty last piece through: "a=1&" yields a second pair with an empty name and
  // value.
  while (from <= query.size()) {
    auto amp = query.find('&', from);
    std::string pair = query.substr(from, amp == std::string::npos ? std::string::npos : amp - from);
    auto eq = pair.find('=');
    // Without an equals sign eq is npos, so the whole piece becomes the name and the value stays
    // empty.
    std::string name = pair.substr(0, eq);
    std::string value = eq == std::string::npos ? "" : pair.substr(eq + 1);
    std::string decoded;
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (value[i] == '+') {
        decoded += ' ';
      } else if (value[i] == '%' && i + 2 < value.size()) {
        // "%2F" is read as hexadecimal 47, the slash. The two digits are skipped here and the
        // percent sign by the loop's own step.
        decoded += static_cast<char>(std::stoi(value.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        decoded += value[i];
      }
    }
    pairs.push_back(Json::array({name, decoded}));
    if (amp == std::string::npos) break;
    from = amp + 1;
  }
  return pairs;
}

// Returns the first match. A missing parameter and an empty one both give "", so tests that care
// about presence compare names_of instead.
std::string param(const Json& pairs, const std::string& name) {
  for (const auto& p : pairs)
    if (p[0] == name) return p[1].get<std::string>();
  return "";
}

std::vector<std::string> names_of(const Json& pairs) {
  std::vector<std::string> names;
  for (const auto& p : pairs) names.push_back(p[0].get<std::string>());
  return names;
}

class ProviderTest : public ::testing::Test {
 protected:
  // Leaves server_ null outside the prepared environment, and SetUp then skips each test. The
  // certificate files must be written before the server starts, as it is given their paths.
  static void SetUpTestSuite() {
    if (provider_dir().empty() || !std::getenv("DBUS_SESSION_BUS_ADDRESS")) return;
    dir_ = new TempDir();
    auto cert = testing::TestCertificate::make();
    auto [cert_path, key_path] = cert.write_to(dir_->path());
    cert_path_ = new std::string(cert_path);
    server_ = new ProviderServer(cert_path, key_path, "rilo-tenant");
  }
  static void TearDownTestSuite() {
    // The server goes first because its certificate and key lie in dir_. After an early return
    // from the set-up these pointers are null, and deleting null does nothing.
    delete server_;
    delete cert_path_;
    delete dir_;
    server_ = nullptr;
  }

  void SetUp() override {
    if (!server_) GTEST_SKIP() << "run through run-provider-tests.sh (provider and keyring session)";
    ASSERT_GT(server_->port(), 0) << "the provider did not start";
    // The host must be the same localhost that is passed as SIGN_IN_HOST below, or the app would
    // refuse the authority.
    authority_ = "https://localhost:" + std::to_string(server_->port()) + "/rilo-tenant";
    config_ = {{"authority", authority_}, {"clientId", "rilo-desktop-test"}, {"scope", scope_}};
    // The account key is the SHA-256 of authority, client identifier and scope, separated by zero
    // bytes. The scope goes in exactly as configured, spaces included. The separators are built
    // with std::string(1, '\0') because a "\0" literal would append nothing.
    std::string text = authority_ + std::string(1, '\0') + "rilo-desktop-test" + std::string(1, '\0') + scope_;
    account_key_ = sha256_hex(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    app_ = std::make_unique<HeadlessProcess>(
        std::vector<std::string>{"--home", home_.path(), "--credentials", "secret-service", "--setting",
                                 "SIGN_IN_HOST=localhost", "--ca-file", *cert_path_});
    // Within a suite run the port, client and scope do not change, so the tests share one account
    // key. Without clearing it, a token left by one test would look saved in the next.
    forget();
  }

  void TearDown() override {
    // TearDown also runs after a skipped or failed SetUp, when app_ may still be null.
    if (app_) forget();
  }

  // The saved refresh token, read from the Secret Service with secret-tool.
  std::optional<std::string> saved() {
    Ran r = run({"secret-tool", "lookup", "service", kNamespace, "account", account_key_});
    // Any non-zero status reads as "nothing saved", including the 127 from run when secret-tool
    // cannot be started.
    if (r.exit != 0) return std::nullopt;
    return r.out;
  }
  void forget() { run({"secret-tool", "clear", "service", kNamespace, "account", account_key_}); }

  // The scripted browser on the URL the app opened.
  Json browse(const std::string& url, std::vector<std::string> options = {}) {
    std::vector<std::string> argv{"node", provider_dir() + "/browser.mjs", url};
    argv.insert(argv.end(), options.begin(), options.end());
    // Node adds this certificate to its trusted roots, so the scripted browser accepts the
    // provider's HTTPS.
    Ran r = run(argv, {"NODE_EXTRA_CA_CERTS=" + *cert_path_});
    EXPECT_EQ(r.exit, 0) << "browser failed";
    auto parsed = parse_json(r.out);
    return parsed ? *parsed : Json();
  }

  // The URL the app handed to the browser; fails the test when the call
  // was answered instead.
  std::string browser_url() {
    // Accepts an answer as well as a browser line, so a call that is refused at once fails here
    // with its answer shown instead of waiting for a URL that will not come.
    Json line = app_->next_matching([](const Json& j) { return j.contains("browser") || j.contains("id"); });
    if (!line.is_object() || !line.contains("browser")) {
      ADD_FAILURE() << "no browser was opened: " << to_json_text(line);
      return "";
    }
    return line["browser"].get<std::string>();
  }

  // A complete interactive sign-in; returns its answer.
  Json sign_in(int id, std::vector<std::string> browser_options = {}, Json args = Json::object()) {
    // Written after the caller's args are taken, so the fixture's configuration wins over a config
    // passed in them.
    args["config"] = config_;
    app_->send({{"id", id}, {"cmd", "oidc_sign_in"}, {"args", args}});
    // The URL has to be taken and visited before the answer is read, because the app answers only
    // once the callback has arrived. The URL and the browser's report are kept for the test to
    // inspect.
    std::string url = browser_url();
    last_url_ = url;
    last_browser_ = browse(url, browser_options);
    return app_->answer(id);
  }

  // Looks for the text as a plain substring in the lines received from the app so far and in the
  // regular files under its home directory.
  bool seen_anywhere(const std::string& secret) {
    for (const auto& line : app_->seen())
      if (to_json_text(line).find(secret) != std::string::npos) return true;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home_.path()))
      if (entry.is_regular_file() && testing::read_file(entry.path()).find(secret) != std::string::npos) return true;
    return false;
  }

  // Has to equal the service attribute the app stores under; otherwise saved finds nothing and
  // forget clears nothing.
  static constexpr const char* kNamespace = "example.rilo.desktop.oidc";
  static inline TempDir* dir_ = nullptr;
  static inline std::string* cert_path_ = nullptr;
  static inline ProviderServer* server_ = nullptr;

  // Members are destroyed in reverse order, so app_ goes before the home directory it was given.
  TempDir home_;
  // The leading and the doubled space count in the account key, while the authorization request
  // carries the scope split and joined with single spaces.
  std::string scope_ = " api.rilo.read  openid";
  std::string authority_;
  std::string account_key_;
  Json config_;
  std::unique_ptr<HeadlessProcess> app_;
  std::string last_url_;
  Json last_browser_;
};

TEST_F(ProviderTest, SignInAnswersATokenAndKeepsTheRefreshTokenOnlyInTheSecretService) {
  Json answer = sign_in(1, {}, {{"loginHint", "user@example.com"}});
  ASSERT_TRUE(answer.contains("ok")) << to_json_text(answer);
  EXPECT_EQ(last_browser_.value("status", 0), 200);
  EXPECT_EQ(last_browser_.value("title", ""), "Rilo sign-in received");

  // The authorization request the browser was sent with.
  Json pairs = query_pairs(last_url_);
  // Compares the complete list in order, so an added, missing or moved parameter fails the test.
  EXPECT_EQ(names_of(pairs),
            (std::vector<std::string>{"client_id", "response_type", "redirect_uri", "response_mode", "scope", "state",
                                      "code_challenge", "code_challenge_method", "prompt", "login_hint"}));
  EXPECT_TRUE(last_url_.starts_with(authority_ + "/oauth2/v2.0/authorize?"));
  // openid was already in the configured scope, so only profile and offline_access are appended.
  EXPECT_EQ(param(pairs, "scope"), "api.rilo.read openid profile offline_access");
  EXPECT_TRUE(std::regex_match(param(pairs, "redirect_uri"), std::regex("http://localhost:[0-9]+")));
  EXPECT_EQ(param(pairs, "state").size(), 43u);
  EXPECT_EQ(param(pairs, "prompt"), "select_account");
  EXPECT_EQ(param(pairs, "login_hint"), "user@example.com");

  const Json& token = answer["ok"];
  std::vector<std::string> keys;
  for (auto it = token.begin(); it != token.end(); ++it) keys.push_back(it.key());
  // These names are not in alphabetical order, so the comparison also relies on Json keeping
  // insertion order. An extra field, such as a refresh token, would fail it.
  EXPECT_EQ(keys, (std::vector<std::string>{"accessToken", "expiresAt", "accountKey"}));
  std::string access = token["accessToken"].get<std::string>();
  EXPECT_FALSE(access.empty());
  // The fraction may be absent or have 3, 6 or 9 digits. The offset must be written +00:00; a
  // trailing Z does not match.
  EXPECT_TRUE(std::regex_match(token["expiresAt"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")));
  EXPECT_EQ(token["accountKey"], account_key_);

  auto refresh = saved();
  ASSERT_TRUE(refresh.has_value()) << "no refresh token under the account key";
  EXPECT_FALSE(refresh->empty());
  // On failure EXPECT_TRUE prints the expression only, where EXPECT_NE would print both tokens
  // into the log.
  EXPECT_TRUE(*refresh != access);
  EXPECT_FALSE(seen_anywhere(*refresh)) << "the refresh token left the secret store";
}

TEST_F(ProviderTest, RefreshRotatesTheSavedToken) {
  Json first = sign_in(1);
  ASSERT_TRUE(first.contains("ok")) << to_json_text(first);
  auto before = saved();
  ASSERT_TRUE(before.has_value());

  app_->send({{"id", 2}, {"cmd", "oidc_refresh"}, {"args", {{"config", config_}}}});
  Json answer = app_->answer(2);
  ASSERT_TRUE(answer.contains("ok")) << to_json_text(answer);
  EXPECT_TRUE(answer["ok"]["accessToken"] != first["ok"]["accessToken"]);
  EXPECT_EQ(answer["ok"]["accountKey"], account_key_);
  auto after = saved();
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(*after != *before) << "the provider rotates refresh tokens; the new one must be saved";
  EXPECT_FALSE(seen_anywhere(*after));
}

TEST_F(ProviderTest, ARefreshTokenTheProviderNoLongerAcceptsIsDeleted) {
  ASSERT_TRUE(sign_in(1).contains("ok"));
  // The provider forgets every grant it made, so the saved token is dead.
  Ran revoked = run({"curl", "-sf", "--cacert", *cert_path_, authority_ + "/test/revoke-all"});
  // With -f curl exits non-zero on an HTTP error, so the test goes on only when the revocation
  // request succeeded.
  ASSERT_EQ(revoked.exit, 0);

  app_->send({{"id", 2}, {"cmd", "oidc_refresh"}, {"args", {{"config", config_}}}});
  Json answer = app_->answer(2);
  EXPECT_EQ(answer["err"], Json({{"kind", "local"},
                                 {"code", "SIGN_IN_NEEDS_VERIFICATION"},
                                 {"message", "The saved Rilo sign-in expired. Sign in again."}}));
  EXPECT_FALSE(saved().has_value());

  // A second refresh shows the deletion from the app's side: it now reports that nothing is saved,
  // not that the sign-in expired.
  app_->send({{"id", 3}, {"cmd", "oidc_refresh"}, {"args", {{"config", config_}}}});
  EXPECT_EQ(app_->answer(3)["err"]["message"], "No secure Rilo sign-in is saved on this computer.");
}

TEST_F(ProviderTest, PairingAnswersAFreshIdTokenWithTheNonce) {
  ASSERT_TRUE(sign_in(1).contains("ok"));
  auto saved_before = saved();
  // The nonce is 7 + 36 = 43 characters long and includes both - and _.
  std::string nonce = "n0nce-_" + std::string(36, 'N');
  app_->send({{"id", 2},
              {"cmd", "oidc_pairing_reauthenticate"},
              {"args", {{"config", config_}, {"nonce", nonce}, {"loginHint", "user\t@example.com"}}}});
  std::string url = browser_url();
  Json pairs = query_pairs(url);
  // There is no login_hint in this list although one was passed: a hint containing a tab is left
  // out, and the request still goes ahead.
  EXPECT_EQ(names_of(pairs), (std::vector<std::string>{"client_id", "response_type", "redirect_uri", "response_mode",
                                                       "scope", "state", "nonce", "code_challenge",
                                                       "code_challenge_method", "prompt", "max_age", "claims"}));
  // offline_access is not requested here, unlike in a normal sign-in, which fits the last check
  // that the saved token stays the same.
  EXPECT_EQ(param(pairs, "scope"), "openid profile");
  EXPECT_EQ(param(pairs, "prompt"), "login");
  EXPECT_EQ(param(pairs, "max_age"), "0");
  EXPECT_EQ(param(pairs, "claims"), R"({"id_token":{"auth_time":{"essential":true}}})");
  EXPECT_EQ(param(pairs, "nonce"), nonce);
  Json browser = browse(url);
  EXPECT_EQ(browser.value("status", 0), 200);

  Json answer = app_->answer(2);
  // The message prints only the err part, so an ID token in an unexpected shape does not reach the
  // log.
  ASSERT_TRUE(answer.contains("ok") && answer["ok"].is_string()) << to_json_text(answer.value("err", Json()));
  std::string id_token = answer["ok"].get<std::string>();
  // The payload of a JWT lies between its two dots. For "aa.bbb.c" the dots are at 2 and 6, and
  // substr(3, 3) gives "bbb".
  auto dot1 = id_token.find('.'), dot2 = id_token.find('.', dot1 + 1);
  auto payload = base64url_decode(id_token.substr(dot1 + 1, dot2 - dot1 - 1));
  ASSERT_TRUE(payload.has_value());
  auto claims = MUST(parse_json(std::string(payload->begin(), payload->end())));
  EXPECT_EQ(claims["nonce"], nonce);
  EXPECT_TRUE(claims.contains("auth_time")) << "the essential auth_time claim was asked for";
  EXPECT_EQ(claims["aud"], "rilo-desktop-test");
  // Pairing leaves the saved sign-in alone.
  EXPECT_TRUE(saved() == saved_before);
}

TEST_F(ProviderTest, SignOutWhileASignInWaitsEndsTheWaitAndRemovesTheSavedSignIn) {
  ASSERT_TRUE(sign_in(1).contains("ok"));
  ASSERT_TRUE(saved().has_value());
  app_->send({{"id", 2}, {"cmd", "oidc_sign_in"}, {"args", {{"config", config_}}}});
  std::string url = browser_url();  // the browser never comes back

  auto started = std::chrono::steady_clock::now();
  app_->send({{"id", 3}, {"cmd", "oidc_sign_out"}, {"args", {{"config", config_}}}});
  // The waiting call is answered with its own error, and only then is the sign-out's answer read;
  // the time measured runs from just before the sign-out was sent.
  Json waiting = app_->answer(2);
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(waiting["err"], "ACCOUNT_SESSION_CHANGED");
  EXPECT_EQ(app_->answer(3), Json({{"id", 3}, {"ok", nullptr}}));
  EXPECT_FALSE(saved().has_value());
  std::cout << "[ info ] the waiting sign-in ended "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms after the sign-out\n";
  // The callback is closed: a browser that comes back late reaches nothing.
  Json late = browse(url, {"--no-callback"});
  EXPECT_EQ(late.value("reached", ""), "stopped");
}

TEST_F(ProviderTest, AFailedSignInLeavesTheEarlierSavedSignIn) {
  ASSERT_TRUE(sign_in(1).contains("ok"));
  auto before = saved();
  ASSERT_TRUE(before.has_value());

  // A refusal at the provider and, below, a callback with the wrong state give the same message.
  // Neither may touch the token saved by the first sign-in.
  Json denied = sign_in(2, {"--deny"});
  EXPECT_EQ(denied["err"], "Rilo rejected an invalid sign-in callback.");
  EXPECT_EQ(last_browser_.value("status", 0), 400);
  EXPECT_EQ(last_browser_.value("title", ""), "Rilo sign-in did not finish");

  Json forged = sign_in(3, {"--state", "forged-state"});
  EXPECT_EQ(forged["err"], "Rilo rejected an invalid sign-in callback.");
  EXPECT_TRUE(saved() == before);
}

TEST_F(ProviderTest, NoCallbackWithin180SecondsEndsTheSignIn) {
  app_->send({{"id", 1}, {"cmd", "oidc_sign_in"}, {"args", {{"config", config_}}}});
  // The returned URL is not needed, but the call blocks until the app has opened the browser.
  browser_url();
  // The wait takes its start time just after the browser was opened.
  std::this_thread::sleep_for(500ms);
  // Moves the app's clock by the full 180 seconds without waiting for them. If the jump came
  // before the wait had taken its start time, it would not count towards the limit.
  app_->send({{"advance_ms", 180000}});
  EXPECT_EQ(app_->answer(1)["err"], "Rilo sign-in timed out. Nothing was connected.");
  EXPECT_FALSE(saved().has_value());
}

}  // namespace
}  // namespace rilo
