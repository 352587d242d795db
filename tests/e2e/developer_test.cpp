// End-to-end: the page module packed with the client, and the developer
// build's tools against a build without them.

#include <thread>

#include "e2e/support/desktop_process.hpp"

namespace rilo::e2e {
namespace {

// JSON compared without regard to key order.
nlohmann::json plain(const Json& value) { return nlohmann::json::parse(value.dump()); }

// The module imported by the packed page: a plain failure stays a string, a
// sign-in failure arrives as a BrokerError with every field, an argument
// error of a sign-in command stays a string.
TEST(Developer, ThePackedModuleRejectsWithTypedErrors) {
  DesktopApp app;
  app.wait_ready();
  Json out = app.eval(R"JS(
    const rilo = await import("/api/rilo.js");
    const failure = async (pending) => pending.then(() => "resolved", (e) => ({
      broker: rilo.isBrokerError(e), type: typeof e, value: rilo.isBrokerError(e) ? e.toJSON() : e }));
    return {
      available: rilo.available(),
      version: await rilo.app.version(),
      plain: await failure(rilo.exportText({ name: "a/b.txt", content: "x" })),
      structured: await failure(rilo.workforceSignInStart({ method: "carrier-pigeon" })),
      argument: await failure(rilo.workforceSignInStart({ method: 7 })),
    };)JS");
  EXPECT_EQ(out["available"], true);
  EXPECT_EQ(out["version"], "0.2.79");
  EXPECT_EQ(plain(out["plain"]),
            plain(Json{{"broker", false}, {"type", "string"}, {"value", "Invalid export filename."}}));
  EXPECT_EQ(out["structured"]["broker"], true) << out.dump();
  // Every field the native side sends, with its value.
  EXPECT_EQ(nlohmann::json::parse(out["structured"]["value"].dump()),
            nlohmann::json::parse(
                R"({"kind":"local","code":"AUTH_METHOD_INVALID","message":"This sign-in option is unavailable."})"));
  EXPECT_EQ(out["argument"]["type"], "string") << out.dump();
  EXPECT_EQ(out["argument"]["value"],
            "invalid args `method` for command `workforce_sign_in_start`: expected a string");
}

struct DeveloperCase {
  const char* name;
  bool developer;
};

TEST(Developer, InspectorAndConsoleOnlyInDeveloperBuilds) {
  for (const auto& c : {DeveloperCase{"developer", true}, DeveloperCase{"plain", false}}) {
    testing::TempDir dir;
    std::string log = dir / "stderr.txt";
    AppOptions options;
    options.env["RILO_E2E_STDERR"] = log;
    if (c.developer) options.env["RILO_E2E_DEVELOPER"] = "1";
    {
      DesktopApp app(options);
      app.wait_ready();
      EXPECT_EQ(app.call("test|developer_extras"), (Json{{"ok", c.developer}})) << c.name;
      app.eval(R"JS(console.error("webdev probe", { line: "one\ntwo" }); return null;)JS");
      // Console messages cross the engine's process boundary on their own time.
      for (int i = 0; i < 50 && c.developer && testing::read_file(log).find("webdev probe") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::string text = testing::read_file(log);
    if (c.developer) {
      EXPECT_NE(text.find("console.error "), std::string::npos) << text;
      EXPECT_NE(text.find(R"(: webdev probe {"line":"one\ntwo"})"), std::string::npos) << text;
    } else {
      EXPECT_EQ(text.find("webdev probe"), std::string::npos) << text;
    }
  }
}

}  // namespace
}  // namespace rilo::e2e
