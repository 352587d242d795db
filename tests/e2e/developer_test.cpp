// End-to-end: the page module packed with the client, and the developer
// build's tools against a build without them.

#include <filesystem>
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
  EXPECT_EQ(out["version"], RILO_VERSION);
  EXPECT_EQ(plain(out["plain"]),
            plain(Json{{"broker", false}, {"type", "string"}, {"value", "Invalid export filename."}}));
  EXPECT_EQ(out["structured"]["broker"], true) << out.dump();
  // Every field the native side sends, with its value.
  EXPECT_EQ(nlohmann::json::parse(out["structured"]["value"].dump()),
            nlohmann::json::parse(
                R"({"kind":"local","code":"AUTH_METHOD_INVALID","message":"This sign-in option is unavailable."})"));
  EXPECT_EQ(out["argument"]["type"], "string") << out.dump();
  EXPECT_EQ(out["argument"]["value"], "invalid args `method` for command `workforce_sign_in_start`: expected a string");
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

// A loopback development server: a copy of the packed test client served
// over http on a free port of 127.0.0.1.
class DevServer {
 public:
  DevServer() {
    std::filesystem::copy(RILO_E2E_CLIENT_DIR, root(), std::filesystem::copy_options::recursive);
    server_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"python3", std::string(RILO_E2E_DIR) + "/dev_server.py", root()},
        std::map<std::string, std::string>{}, false);
    auto line = server_->next_line(20s);
    if (!line || line->rfind("port ", 0) != 0) {
      ADD_FAILURE() << "the development server did not start";
      return;
    }
    origin_ = "http://127.0.0.1:" + line->substr(5);
  }
  std::string root() const { return dir_ / "site"; }
  const std::string& origin() const { return origin_; }

 private:
  testing::TempDir dir_;
  std::unique_ptr<ChildProcess> server_;
  std::string origin_;
};

// A developer build whose app pages come from a development server: the
// pages get the bridge and the app's access policy, a change needs only a
// reload, and a page of any other origin gets neither.
TEST(Developer, ADevelopmentServerServesTheAppPagesUnderTheAppPolicy) {
  DevServer server;
  DevServer other;
  ASSERT_FALSE(server.origin().empty());
  ASSERT_FALSE(other.origin().empty());
  AppOptions options;
  options.env["RILO_E2E_DEVELOPER"] = "1";
  options.env["RILO_E2E_DEV_SERVER"] = server.origin();
  DesktopApp app(options);
  app.wait_ready();
  EXPECT_EQ(app.eval("return location.origin;"), server.origin());
  EXPECT_EQ(app.call("app|version"), (Json{{"ok", RILO_VERSION}}));
  EXPECT_EQ(app.call("no_such_command"), (Json{{"err", "Command `no_such_command` is not known."}}));

  // A change of the page shows after a reload, without a rebuild.
  std::string page = testing::read_file(server.root() + "/index.html");
  auto at = page.find("End-to-end test client");
  ASSERT_NE(at, std::string::npos);
  testing::write_file(server.root() + "/index.html", page.replace(at, 22, "Changed on the server"));
  std::size_t since = app.mark();
  app.eval("location.reload(); return null;");
  app.wait_for([](const Json& l) { return l.contains("page_loaded") && l["page_loaded"] == "main"; }, 30s, since);
  app.wait_ready();
  EXPECT_EQ(app.eval("return document.querySelector('.subtitle').textContent;"), "Changed on the server");
  EXPECT_EQ(app.call("app|version"), (Json{{"ok", RILO_VERSION}}));

  // The same pages from another port are another origin: no bridge, and a
  // call made by hand is refused.
  since = app.mark();
  app.eval("location.href = " + to_json_text(Json(other.origin() + "/index.html")) + "; return null;");
  app.wait_for(
      [&](const Json& l) { return l.contains("page_loaded") && l.value("uri", "").rfind(other.origin(), 0) == 0; }, 30s,
      since);
  EXPECT_EQ(app.eval("return typeof window.__RILO__;"), "undefined");
  app.eval(R"JS(fetch("ipc://localhost/app%7Cversion", {method: "POST", body: "{}"}).catch(() => {}); return null;)JS");
  Json refused = app.wait_for([](const Json& l) { return l.contains("refused"); }, 30s, since);
  EXPECT_EQ(refused["refused"], "app|version");
  EXPECT_EQ(refused["window"], "main");
}

}  // namespace
}  // namespace rilo::e2e
