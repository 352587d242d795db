/*
 * Pins down the values and decisions that the rest of the application relies on: build settings
 * and what the identifier changes in them, the command access rules, asset lookup, the JSON form
 * of broker errors and sandbox navigation. Most tests are tables of inputs with one expected
 * result, and the failing input is usually printed. The expected counts and texts are written out
 * by hand, so a deliberate change to a setting, a grant or a message has to be made here too.
 */
#include "core/config.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <set>

#include "core/access_policy.hpp"
#include "core/broker_error.hpp"
#include "main/assembly.hpp"
#include "platform/assets.hpp"

namespace rilo {
namespace {

using namespace core;
using namespace main;
using namespace platform;

// The identifier must be the production one exactly, or that plus one known suffix. Matching is
// case-sensitive, the dot is required and nothing may follow the suffix, so ".Sandbox", "sandbox"
// without its dot and ".sandbox.x" all fall to Other.
TEST(Identifier, Cases) {
  const std::string p = "example.rilo.desktop";
  struct Case {
    std::string id;
    IdentifierCase expected;
  } cases[] = {
      {p, IdentifierCase::Production},
      {p + ".qualification", IdentifierCase::Qualification},
      {p + ".kolvan-reviewer", IdentifierCase::KolvanReviewer},
      {p + ".sandbox", IdentifierCase::Sandbox},
      {p + ".Sandbox", IdentifierCase::Other},
      {"Example.rilo.desktop", IdentifierCase::Other},
      {p + ".sandbox.x", IdentifierCase::Other},
      {p + "sandbox", IdentifierCase::Other},
      {p + ".", IdentifierCase::Other},
      {"", IdentifierCase::Other},
      {"example.rilo", IdentifierCase::Other},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_identifier(c.id, p), c.expected) << c.id;
}

TEST(Config, BuildSettingsAndUpdaterOnlyForProduction) {
  Config c = Config::from_build_settings();
  EXPECT_EQ(c.setting("PRODUCT_NAME"), "Rilo");
  EXPECT_EQ(c.setting("VERSION"), RILO_VERSION);
  EXPECT_EQ(c.identifier(), "example.rilo.desktop");
  EXPECT_EQ(c.setting_list("TRUSTED_LINK_HOSTS").size(), 20u);
  EXPECT_EQ(c.setting("UPDATER_PUBKEY").size(), 152u);
  // Checked before the lookup below, because indexing a missing key on a mutable JSON object would
  // insert it.
  ASSERT_TRUE(c.plugins.contains("updater"));
  EXPECT_EQ(c.plugins["updater"]["requireSignedVersion"], true);
  EXPECT_EQ(c.api_origin(), "https://api.rilo.example");
  // One config is reused throughout. The first suffix removes the updater entry, and the other two
  // show that a further change of identifier does not bring it back.
  for (const char* suffix : {".qualification", ".kolvan-reviewer", ".sandbox"}) {
    c.set_identifier(std::string("example.rilo.desktop") + suffix);
    EXPECT_FALSE(c.plugins.contains("updater")) << suffix;
  }
  c.set_identifier("example.rilo.desktop.qualification");
  // The API origin follows the current identifier, so it changes with each set_identifier call and
  // should not be kept from before one.
  EXPECT_EQ(c.api_origin(), "https://qual-api.rilo.example");
  c.set_identifier("example.rilo.desktop.sandbox");
  EXPECT_TRUE(c.is_sandbox());
  EXPECT_EQ(c.api_origin(), "");
  // Only settings that already exist can be replaced. An unknown name is reported as an error and
  // not added.
  EXPECT_FALSE(c.set_setting("NO_SUCH_SETTING", "x").has_value());
  EXPECT_TRUE(c.set_setting("SIGN_IN_HOST", "localhost:8443").has_value());
  EXPECT_EQ(c.setting("SIGN_IN_HOST"), "localhost:8443");
}

TEST(Config, MainWindowSettings) {
  Config c = Config::from_build_settings();
  ASSERT_EQ(c.windows.size(), 1u);
  const auto& w = c.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Rilo");
  EXPECT_EQ(std::make_pair(w.width, w.height), std::make_pair(1440, 940));
  EXPECT_EQ(std::make_pair(w.min_width, w.min_height), std::make_pair(1280, 800));
  EXPECT_EQ(w.background_rgb, 0x303030u);
  // Must stay off for the main window, since setup_application creates nothing when it is on.
  EXPECT_FALSE(w.auto_create);
}

// Compares the whole policy as one string, so the order of directives, the order of sources and
// the separators all count. The connect-src entry for the API equals the api_origin of the same
// build settings.
TEST(Config, ContentSecurityPolicyDirectivesInOrder) {
  std::string csp = Config::from_build_settings().content_security_policy();
  EXPECT_EQ(csp,
            "default-src 'self'; worker-src 'self'; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' https://cdn.weave.example https://assets.weave.example data: blob: https://*.google.com "
            "https://*.googleusercontent.com; font-src 'self'; "
            "connect-src 'self' ipc: http://ipc.localhost https://api.rilo.example; script-src 'self'; "
            "object-src 'none'; base-uri 'self'; frame-src https://weave.example rilo-picker: "
            "http://rilo-picker.localhost");
}

TEST(AccessPolicy, GrantsExactly49CommandsToMainAppContentOnly) {
  auto granted = granted_commands();
  EXPECT_EQ(granted.size(), 49u);
  // The set drops duplicates, so an equal size shows that the 49 names are distinct.
  EXPECT_EQ(std::set<std::string>(granted.begin(), granted.end()).size(), 49u);
  for (const auto& c : granted) {
    EXPECT_TRUE(command_allowed("main", true, c)) << c;
    EXPECT_FALSE(command_allowed("main", false, c)) << c;  // a remote page in the main window
    EXPECT_FALSE(command_allowed("provider-consent-0", true, c)) << c;
    // Window labels are compared with their case.
    EXPECT_FALSE(command_allowed("Main", true, c)) << c;
  }
  // Names that are not granted stay refused even for app content in the main window. "Finish_quit"
  // differs from a granted command only in its first letter.
  for (const char* c : {"event|emit", "window|set_title", "fs|read", "shell|open", "Finish_quit", ""})
    EXPECT_FALSE(command_allowed("main", true, c)) << c;
}

// The rows also fix the order of the checks: window first, then origin, then command name. The
// last row breaks both the window and the origin rule and reports the window; "main" with a
// foreign origin and an unknown name reports the origin.
TEST(AccessPolicy, SaysWhichRuleRefusedACallAndNothingMore) {
  using platform::CallVerdict;
  struct {
    const char* window;
    bool app_origin;
    const char* command;
    CallVerdict verdict;
  } cases[] = {
      {"main", true, "finish_quit", CallVerdict::Allowed},
      {"main", true, "window|minimize", CallVerdict::Allowed},
      {"main", true, "Finish_quit", CallVerdict::UnknownCommand},
      {"main", false, "finish_quit", CallVerdict::RefusedOrigin},
      // A page that may call nothing is not told which names exist.
      {"main", false, "no_such_command", CallVerdict::RefusedOrigin},
      {"provider-consent-0", true, "no_such_command", CallVerdict::RefusedWindow},
      {"provider-consent-0", false, "finish_quit", CallVerdict::RefusedWindow},
  };
  for (const auto& c : cases)
    EXPECT_EQ(check_call(c.window, c.app_origin, c.command), c.verdict) << c.window << " " << c.command;
}

TEST(AccessPolicy, PermissionManifestHasAllowAndDenyPerCommand) {
  auto manifest = permission_manifest();
  // Each command contributes an allow and a deny entry, so 56 entries stand for 28 commands.
  ASSERT_EQ(manifest.size(), 56u);
  EXPECT_EQ(manifest[0].identifier, "allow-load-workspace");
  EXPECT_EQ(manifest[1].identifier, "deny-load-workspace");
  bool found_finish = false, found_visibility = false;
  for (const auto& p : manifest) {
    // Searched by identifier rather than position. The identifier is the verb plus the command
    // name with hyphens for underscores, so finish_quit becomes "deny-finish-quit", while the
    // command field keeps the original spelling.
    found_finish = found_finish || (p.identifier == "deny-finish-quit" && p.command == "finish_quit" && !p.allow);
    found_visibility = found_visibility || (p.identifier == "allow-native-window-visibility" && p.allow);
  }
  EXPECT_TRUE(found_finish);
  EXPECT_TRUE(found_visibility);
}

// Builds Brotli data for the asset tests. The size variable goes in as the buffer's capacity and
// comes back as the number of bytes written, so the buffer has to be cut to it afterwards;
// otherwise the unused tail would count as part of the asset.
std::vector<std::uint8_t> compress(const std::string& text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  std::size_t size = out.size();
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                        reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data());
  out.resize(size);
  return out;
}

TEST(Assets, LookupFallsBackToIndexPagesThenTheEntryPage) {
  // The entries below hold raw pointers into these three buffers, so the buffers must outlive the
  // table and stay unmodified.
  auto index = compress("<html>entry</html>");
  auto docs = compress("<html>docs</html>");
  auto css = compress("body{}");
  const AssetEntry entries[] = {{"/index.html", index.data(), index.size()},
                                {"/docs/index.html", docs.data(), docs.size()},
                                {"/app.css", css.data(), css.size()}};
  AssetTable table{entries};
  struct Case {
    const char* path;
    // An exact path wins, then the index page of a folder, then the entry page. "/docs" and
    // "/docs/" both reach "/docs/index.html", "/settings/profile" has neither and gets
    // "/index.html", and "app.css" is found as if it began with a slash.
    const char* resolved;
  } cases[] = {
      {"/app.css", "/app.css"},
      {"/docs", "/docs/index.html"},
      {"/docs/", "/docs/index.html"},
      {"/docs/index.html", "/docs/index.html"},
      {"/settings/profile", "/index.html"},
      {"/", "/index.html"},
      {"", "/index.html"},
      {"app.css", "/app.css"},
  };
  for (const auto& c : cases) {
    const AssetEntry* e = lookup_asset(table, c.path);
    ASSERT_NE(e, nullptr) << c.path;
    EXPECT_EQ(e->path, c.resolved) << c.path;
  }
  EXPECT_EQ(std::string(as_text(decompress_asset(*lookup_asset(table, "/docs")).value())), "<html>docs</html>");
  // Half of a valid stream must give an error, not the part of the text that could be decoded.
  AssetEntry damaged{"/x", css.data(), css.size() / 2};
  EXPECT_FALSE(decompress_asset(damaged).has_value());
  EXPECT_EQ(mime_type_for("/index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(mime_type_for("/fonts/a.woff2"), "font/woff2");
  EXPECT_EQ(mime_type_for("/cmaps/x.bcmap"), "application/octet-stream");
}

// A client-side route has no file of its own, so the lookup has to end at the entry page. Finding
// the title shows that the embedded data decompresses to the real page.
TEST(Assets, TheEmbeddedClientHasAnEntryPage) {
  const AssetTable& table = embedded_asset_table();
  const AssetEntry* entry = lookup_asset(table, "/some/client/route");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->path, "/index.html");
  auto html = decompress_asset(*entry);
  ASSERT_TRUE(html.has_value());
  EXPECT_NE(std::string(as_text(*html)).find("<title>Rilo</title>"), std::string::npos);
}

// Compares serialized text, because comparing parsed objects would not notice a change in key
// order. A status of 0 is still written, while a missing request id leaves its key out and local
// errors carry no status. For storage, ACCOUNT_SESSION_CHANGED becomes the code with its own
// message; the other text is kept as the message under SECURE_STORAGE_UNAVAILABLE.
TEST(BrokerErrorJson, KeyOrderAndOmissions) {
  struct Case {
    BrokerError error;
    const char* json;
  } cases[] = {
      {BrokerError::local("AUTH_CODE_INVALID", "Enter the code from your email."),
       R"({"kind":"local","code":"AUTH_CODE_INVALID","message":"Enter the code from your email."})"},
      {BrokerError::api("AUTH_NETWORK_UNAVAILABLE", 0, "Sign-in is unavailable. Try again.", "r-1"),
       R"({"kind":"api","code":"AUTH_NETWORK_UNAVAILABLE","status":0,"message":"Sign-in is unavailable. Try again.","requestId":"r-1"})"},
      {BrokerError::api("AUTH_NETWORK_UNAVAILABLE", 503, "Microsoft sign-in is temporarily unavailable. Try again.",
                        std::nullopt),
       R"({"kind":"api","code":"AUTH_NETWORK_UNAVAILABLE","status":503,"message":"Microsoft sign-in is temporarily unavailable. Try again."})"},
      {BrokerError::storage("ACCOUNT_SESSION_CHANGED"),
       R"({"kind":"local","code":"ACCOUNT_SESSION_CHANGED","message":"Sign-in changed in another Rilo window. Try again."})"},
      {BrokerError::storage("Secure sign-in storage is busy. Try again shortly."),
       R"({"kind":"local","code":"SECURE_STORAGE_UNAVAILABLE","message":"Secure sign-in storage is busy. Try again shortly."})"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_json_text(c.error.to_json()), c.json);
}

// Kind, code and status must all match. Each false case changes just one of them, and the request
// id makes no difference.
TEST(BrokerErrorJson, RefusedOnlyForApi401VerificationFailed) {
  EXPECT_TRUE(refused(BrokerError::api("AUTH_VERIFICATION_FAILED", 401, "m", "r")));
  EXPECT_TRUE(refused(BrokerError::api("AUTH_VERIFICATION_FAILED", 401, "m", std::nullopt)));
  EXPECT_FALSE(refused(BrokerError::api("AUTH_VERIFICATION_FAILED", 400, "m", "r")));
  EXPECT_FALSE(refused(BrokerError::api("AUTH_VERIFICATION_FAILED", 403, "m", "r")));
  EXPECT_FALSE(refused(BrokerError::api("AUTH_RATE_LIMITED", 401, "m", "r")));
  EXPECT_FALSE(refused(BrokerError::local("AUTH_VERIFICATION_FAILED", "m")));
  BrokerError copy = BrokerError::api("X", 500, "m", "r");
  BrokerError other = copy;
  EXPECT_EQ(copy, other);
}

TEST(WindowPolicies, SandboxNavigationOnlyToTheLocalDevelopmentOrigin) {
  // The first argument says whether this is a sandbox build. Outside one, navigation is not
  // limited to the local origin.
  EXPECT_TRUE(allow_navigation(false, "https://anything.example/"));
  struct Case {
    const char* url;
    // Scheme, host and port must match exactly, while path, query and fragment are free. A plain
    // prefix comparison would wrongly accept port 14700 and the host that continues after "1470",
    // and a user part is refused even with the right host and port.
    bool allowed;
  } cases[] = {
      {"http://127.0.0.1:1470", true},       {"http://127.0.0.1:1470/", true},
      {"http://127.0.0.1:1470/a?b#c", true}, {"https://127.0.0.1:1470/", false},
      {"http://localhost:1470/", false},     {"http://127.0.0.1:1471/", false},
      {"http://127.0.0.1/", false},          {"http://user@127.0.0.1:1470/", false},
      {"http://127.0.0.1:14700/", false},    {"http://127.0.0.1:1470.evil.example/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(allow_navigation(true, c.url), c.allowed) << c.url;
}

}  // namespace
}  // namespace rilo
