// Which builds register the updater, and a malformed setting stopping the
// program at start-up.
#include "main/assembly.hpp"
#include "support/fake_app.hpp"
#include "updater/host.hpp"
#include "updater/register.hpp"
#include "updater_support.hpp"

namespace rilo {
namespace {

using testing::FakeApp;
using testing::HeadlessProcess;
using testing::TempDir;
using namespace core;
using main::setup_application;
using updater::register_updater;

// The other builds' identifiers are made by adding a suffix to this one, so a check that only
// looked at the start of the identifier would fail the cases below.
const std::string kProduction = "example.rilo.desktop";

// Reads the build settings afresh and returns a copy, so a test can change its entry without
// affecting another case.
Json entry_of_build() { return Config::from_build_settings().plugins["updater"]; }

TEST(UpdaterRegistration, OnlyTheProductionBuildWithAnObjectEntryRegisters) {
  // A build without an updater is not an error: registration succeeds in every case, and only the
  // presence of the service tells them apart. An entry that is null differs from nullopt, where
  // the key is missing altogether.
  struct Case {
    std::string identifier;
    std::optional<Json> entry;  // nullopt: no "updater" entry
    bool registered;
  } cases[] = {
      {kProduction, entry_of_build(), true},
      {kProduction, std::nullopt, false},
      {kProduction, Json("updater"), false},
      {kProduction, Json::array({entry_of_build()}), false},
      {kProduction, Json(nullptr), false},
      {kProduction + ".qualification", entry_of_build(), false},
      {kProduction + ".kolvan-reviewer", entry_of_build(), false},
      {kProduction + ".sandbox", entry_of_build(), false},
  };
  for (const auto& c : cases) {
    Config config = Config::from_build_settings();
    config.set_identifier(c.identifier);
    // The build's own plugins are cleared first, or the case without an entry would still find the
    // one from the build settings.
    config.plugins = Json::object();
    if (c.entry) config.plugins["updater"] = *c.entry;
    FakeApp app(config);
    auto registered = register_updater(app);
    ASSERT_TRUE(registered.has_value()) << c.identifier << ": " << registered.error();
    // The state is looked up and used even where nothing registers, so registration must provide
    // it in every case and leave just its service empty.
    auto service = app.state<updater::UpdaterState>()->service();
    EXPECT_EQ(service != nullptr, c.registered) << c.identifier << " " << (c.entry ? c.entry->dump() : "none");
    if (service) {
      // The build's entry must ask for signed versions and hold exactly one endpoint, the one from
      // the build setting.
      EXPECT_TRUE(service->settings().require_signed_version);
      EXPECT_EQ(service->settings().endpoints, std::vector<std::string>{config.setting("UPDATER_ENDPOINT")});
      EXPECT_EQ(service->environment().current_version, RILO_VERSION);
    }
  }
}

TEST(UpdaterRegistration, MalformedSettingsFailTheSetupStep) {
  const std::string key = entry_of_build()["pubkey"];
  const std::string bad_key = "The updater's public key is not a valid minisign public key: ";
  const std::string bad_endpoints = "The updater's endpoints must be a non-empty list of https URLs.";
  // The setting holds the whole public key file, comment line included, as base64 text. Encoding
  // the text here lets a case get past the base64 check and fail at a later one.
  auto pub_file = [](const std::string& text) { return base64_encode(as_bytes(text)); };
  // Each entry lists only what differs from the build's entry. A 42-byte key takes 56 base64
  // characters, and the short key has 52, which makes 39 bytes. The key cut to 150 characters
  // fails sooner, since 150 is not a multiple of 4 and so the text is not complete base64.
  struct Case {
    std::string name;
    Json entry;
    std::string error;
  } cases[] = {
      {"key not base64", {{"pubkey", "not base64!"}}, bad_key + "it is not base64 text."},
      {"key cut short", {{"pubkey", key.substr(0, 150)}}, bad_key + "it is not base64 text."},
      {"no comment line",
       {{"pubkey", pub_file("RWQ/HJoNUrfopAABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4f\n")}},
       bad_key + "it must hold an untrusted comment line and a key line."},
      {"short key",
       {{"pubkey", pub_file("untrusted comment: k\nRWQ/HJoNUrfopAABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhsc\n")}},
       bad_key + "its key line is not a 42-byte base64 key."},
      {"other algorithm",
       {{"pubkey", pub_file("untrusted comment: k\nRUQ/HJoNUrfopAABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4f\n")}},
       bad_key + "its algorithm is not Ed25519."},
      {"no key", {{"pubkey", nullptr}}, "The updater's public key is missing."},
      {"http endpoint", {{"endpoints", Json::array({"http://127.0.0.1/{{target}}"})}}, bad_endpoints},
      {"no endpoints", {{"endpoints", Json::array()}}, bad_endpoints},
      {"requirement not a flag",
       {{"requireSignedVersion", "yes"}},
       "The updater's requireSignedVersion must be true or false."},
  };
  for (const auto& c : cases) {
    Config config = Config::from_build_settings();
    Json entry = entry_of_build();
    // A null value removes the key and any other value replaces it. Everything else stays valid,
    // so the error can only come from the setting under test.
    for (auto it = c.entry.begin(); it != c.entry.end(); ++it) {
      if (it.value().is_null())
        entry.erase(it.key());
      else
        entry[it.key()] = it.value();
    }
    config.plugins["updater"] = entry;
    FakeApp app(config);
    // This runs the program's whole setup rather than the updater's registration alone, to show
    // that the updater's error stops it and comes through word for word.
    auto setup = setup_application(app);
    ASSERT_FALSE(setup.has_value()) << c.name;
    EXPECT_EQ(setup.error(), c.error) << c.name;
    EXPECT_EQ(app.state<updater::UpdaterState>()->service(), nullptr) << c.name;
  }
}

TEST(UpdaterRegistration, TheBuildsKeyIsAcceptedAndAMalformedOneStopsTheProgram) {
  TempDir home;
  {
    // The build's own settings start.
    HeadlessProcess p({"--home", home.path()});
    // Getting an answer at all shows that setup succeeded, and the process then ends by itself
    // with status 0. The block closes it before the next process uses the same home folder.
    p.send({{"id", 1}, {"cmd", "finish_quit"}});
    EXPECT_EQ(p.answer(1)["ok"], Json(nullptr));
    EXPECT_EQ(p.wait_exit(), 0);
  }
  HeadlessProcess p({"--home", home.path(), "--setting", "UPDATER_PUBKEY=dW50cnVzdGVkIGNvbW1lbnQ6IGsK"});
  // The error is the first line the process writes, in place of any answer, and the exit status is
  // 1.
  EXPECT_EQ(p.next(), (Json{{"setup_error",
                             "The updater's public key is not a valid minisign public key: it must hold an "
                             "untrusted comment line and a key line."}}));
  EXPECT_EQ(p.wait_exit(), 1);
  // A build without the updater does not look at its key at all.
  HeadlessProcess sandbox({"--home", home.path(), "--identifier", kProduction + ".sandbox", "--setting",
                           "UPDATER_PUBKEY=dW50cnVzdGVkIGNvbW1lbnQ6IGsK"});
  sandbox.send({{"id", 1}, {"cmd", "finish_quit"}});
  EXPECT_EQ(sandbox.answer(1)["ok"], Json(nullptr));
  EXPECT_EQ(sandbox.wait_exit(), 0);
}

}  // namespace
}  // namespace rilo
