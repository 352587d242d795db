// End-to-end: the real rilo-desktop binary (its test variant with the test
// web client) on a virtual display, driven through the page.

#include <signal.h>

#include <thread>

#include "common/crypto.hpp"
#include "core/config.hpp"
#include "e2e/support/desktop_process.hpp"

namespace rilo::e2e {
namespace {

bool is_event(const Json& line, const std::string& name) { return line.contains("event") && line["event"] == name; }

auto event_named(std::string name) {
  return [name](const Json& line) { return is_event(line, name); };
}

auto window_created(std::string label) {
  return [label](const Json& line) { return line.contains("window_created") && line["window_created"] == label; };
}

auto page_loaded(std::string label) {
  return [label](const Json& line) { return line.contains("page_loaded") && line["page_loaded"] == label; };
}

std::string screenshot_path() { return std::string(RILO_BINARY_DIR) + "/e2e-main-window.png"; }

// JSON compared without regard to key order.
nlohmann::json plain(const Json& value) { return nlohmann::json::parse(value.dump()); }

// ---- Start-up and app content ---------------------------------------------------

TEST(Startup, InitializationScriptAndBridgeComeBeforePageScripts) {
  DesktopApp app;
  app.wait_ready();
  EXPECT_EQ(plain(app.eval("return window.e2eEarly;")), plain(Json{{"controls", true}, {"bridge", true}}));
  // The window-controls flag is exactly the one line of script.
  EXPECT_EQ(app.eval("return window.__RILO_WINDOW_CONTROLS__;"), true);

  // The screenshot of the main window showing the embedded page.
  std::uint64_t xid = app.xid();
  ASSERT_NE(xid, 0u);
  std::remove(screenshot_path().c_str());
  ASSERT_TRUE(screenshot_window(xid, screenshot_path()));
  // The window shows the page: mostly its background, and the status line
  // that only appears once the bridge has answered.
  EXPECT_GT(color_fraction(screenshot_path(), "#303030"), 0.8);
  EXPECT_GT(color_fraction(screenshot_path(), "#3c6e47"), 0.0005);
}

TEST(Startup, AppContentCarriesThePolicyAndFallsBackToTheEntryPage) {
  DesktopApp app;
  app.wait_ready();
  core::Config config = core::Config::from_build_settings();

  // The policy is in force: the inline script was blocked and reported.
  EXPECT_EQ(app.eval("return window.inlineScriptRan === true;"), false);
  EXPECT_EQ(app.eval("return window.cspViolations;"), Json::array({"script-src-elem"}));

  Json index = app.eval(R"(
    const r = await fetch("/index.html");
    return { status: r.status, type: r.headers.get("Content-Type"), policy: r.headers.get("Content-Security-Policy") };)");
  EXPECT_EQ(index["status"], 200);
  EXPECT_EQ(index["type"], "text/html; charset=utf-8");
  EXPECT_EQ(index["policy"], config.content_security_policy());

  Json css = app.eval(R"(
    const r = await fetch("/client.css");
    return { status: r.status, type: r.headers.get("Content-Type"), policy: r.headers.get("Content-Security-Policy") };)");
  EXPECT_EQ(plain(css), plain(Json{{"status", 200}, {"type", "text/css; charset=utf-8"}, {"policy", nullptr}}));

  // A client route that is no file loads the entry page.
  Json route = app.eval(R"(
    const r = await fetch("/workspace/42/settings");
    const text = await r.text();
    return { status: r.status, entry: text.includes("End-to-end test client") };)");
  EXPECT_EQ(plain(route), plain(Json{{"status", 200}, {"entry", true}}));

  // The page is a secure context (the app scheme is registered as secure).
  EXPECT_EQ(app.eval("return window.isSecureContext;"), true);
}

// ---- IPC --------------------------------------------------------------------------

TEST(Ipc, CommandRoundTripsAnswerAndFail) {
  DesktopApp app;
  app.wait_ready();
  EXPECT_EQ(app.call("app|version"), (Json{{"ok", RILO_VERSION}}));
  // A program command answered by the program.
  Json visibility = app.call("native_window_visibility");
  ASSERT_TRUE(visibility.contains("ok")) << visibility.dump();
  EXPECT_EQ(visibility["ok"]["supported"], true);
  // The updater's commands reach the updater (its server is not there).
  EXPECT_EQ(app.call("updater|check"), (Json{{"err", "Rilo could not reach the update server."}}));
  // Argument errors are the host's.
  EXPECT_TRUE(app.call("webview|set_webview_zoom", Json{{"value", "big"}}).contains("err"));
  EXPECT_EQ(app.call("webview|set_webview_zoom", Json{{"value", 1.25}}), (Json{{"ok", nullptr}}));
}

TEST(Ipc, BinaryBodiesCarryBytesBesideKeyedArguments) {
  DesktopApp app;
  app.wait_ready();
  Json answer = app.eval(R"(
    const bytes = new Uint8Array(1024 * 1024);
    for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 7) & 255;
    const result = await e2e.call("test|echo_bytes", { bytes: bytes, sessionId: "abc", name: "Zoë ✓.pdf" });
    return { result: result, expected: await e2e.sha256(bytes) };)");
  ASSERT_TRUE(answer["result"].contains("ok")) << answer.dump();
  EXPECT_EQ(answer["result"]["ok"]["binary"], true);
  EXPECT_EQ(answer["result"]["ok"]["length"], 1024 * 1024);
  EXPECT_EQ(answer["result"]["ok"]["sha256"], answer["expected"]);
  EXPECT_EQ(plain(answer["result"]["ok"]["args"]), plain(Json{{"sessionId", "abc"}, {"name", "Zoë ✓.pdf"}}));

  // Bodies arrive whole whatever their size and whatever came before: around
  // the first block a body is read into, runs of one size, a small one after
  // a large one, a larger one after those.
  Json sizes = Json::array({1, 65535, 65536, 65537, 1048576, 1048576, 100, 1048577, 3145733, 0});
  Json run = app.eval("const sizes = " + to_json_text(sizes) + R"(;
    const seen = [];
    for (const [n, size] of sizes.entries()) {
      const bytes = new Uint8Array(size);
      for (let i = 0; i < size; i++) bytes[i] = (i * 13 + n) & 255;
      const r = await e2e.call("test|echo_bytes", { bytes: bytes });
      seen.push(r.ok && r.ok.length === size && r.ok.sha256 === (await e2e.sha256(bytes)) ? size : r);
    }
    return seen;)");
  EXPECT_EQ(run, sizes);

  // The length a call names is only where the read starts: a body longer or
  // shorter than named, or named badly, still arrives whole.
  Json named = app.eval(R"(
    const seen = [];
    for (const [size, named] of [[300000, "1"], [300000, "299999"], [300000, "300001"], [70000, "9000000"],
                                 [70000, "-5"], [70000, "0x10"], [70000, ""], [5, "99999999999999999999999"]]) {
      const bytes = new Uint8Array(size);
      for (let i = 0; i < size; i++) bytes[i] = (i * 31 + size) & 255;
      const r = await e2e.raw("test%7Cecho_bytes", {method: "POST", body: bytes,
          headers: {"Content-Type": "application/octet-stream", "Rilo-Binary-Key": "bytes", "Rilo-Body-Length": named}});
      const ok = r.status === 200 ? JSON.parse(r.body) : null;
      seen.push(ok && ok.length === size && ok.sha256 === (await e2e.sha256(bytes)) ? "whole" : r);
    }
    return seen;)");
  EXPECT_EQ(named, Json::array({"whole", "whole", "whole", "whole", "whole", "whole", "whole", "whole"}));

  // The JSON form stays accepted: an array of numbers is not a binary body.
  Json json_form = app.call("test|echo_bytes", Json{{"bytes", Json::array({1, 2, 3})}});
  EXPECT_EQ(json_form["ok"]["binary"], false);
  EXPECT_EQ(json_form["ok"]["args"], (Json{{"bytes", Json::array({1, 2, 3})}}));
}

TEST(Ipc, BadInputGetsTheHostsErrorAndTheAppKeepsRunning) {
  DesktopApp app;
  app.wait_ready();
  struct Case {
    const char* what;
    std::string path;
    std::string init;
    int status;
  };
  const Case cases[] = {
      {"unknown command", "no_such_command", R"({method: "POST", body: "{}"})", 404},
      {"wrong case", "Finish_Quit", R"({method: "POST", body: "{}"})", 404},
      {"emit is not granted", "event%7Cemit", R"({method: "POST", body: "{}"})", 404},
      {"malformed JSON", "app%7Cversion", R"({method: "POST", body: "{\"a\": "})", 422},
      {"duplicate keys", "app%7Cversion", R"({method: "POST", body: "{\"a\": 1, \"a\": 2}"})", 422},
      {"not an object", "app%7Cversion", R"({method: "POST", body: "[1, 2]"})", 422},
      {"binary without its key", "app%7Cversion",
       R"({method: "POST", body: new Uint8Array([1]), headers: {"Content-Type": "application/octet-stream"}})", 422},
      {"GET", "app%7Cversion", R"({method: "GET"})", 405},
      {"args header over its limit", "test%7Cecho_bytes",
       R"({method: "POST", body: new Uint8Array([1]),
           headers: {"Content-Type": "application/octet-stream", "Rilo-Binary-Key": "bytes",
                     "Rilo-Args": "%7B%22a%22%3A%22" + "x".repeat(70000) + "%22%7D"}})",
       413},
  };
  for (const auto& c : cases) {
    Json r = app.eval("return await e2e.raw(" + to_json_text(Json(c.path)) + ", " + c.init + ");");
    EXPECT_EQ(r["status"], c.status) << c.what << ": " << r.dump();
    auto body = parse_json(r.value("body", std::string()));
    EXPECT_TRUE(body && body->is_string()) << c.what << ": " << r.dump();
  }
  EXPECT_EQ(app.call("Finish_Quit"), (Json{{"err", "Command `Finish_Quit` is not known."}}));
  // Still alive and answering.
  EXPECT_EQ(app.call("app|version"), (Json{{"ok", RILO_VERSION}}));
}

TEST(Ipc, EventsReachListenersAndStopAfterUnlisten) {
  DesktopApp app;
  app.wait_ready();
  // Any exit request without a code while the main window exists is held
  // back and announced: a convenient native event to listen to.
  ASSERT_EQ(app.eval(R"(
    window.seen = [];
    window.extra = await window.__RILO__.listen("rilo:quit-requested", (e) => window.seen.push(e));
    return typeof window.extra;)"),
            "number");
  auto quit = [] {
    auto out = run_command({"gdbus", "call", "--session", "--dest", "example.rilo.desktop", "--object-path",
                            "/example/rilo/desktop", "--method", "org.gtk.Actions.Activate", "quit", "[]", "{}"});
    ASSERT_TRUE(out) << "the quit action could not be activated";
  };
  quit();
  app.wait_for(event_named("rilo:quit-requested"));
  for (int i = 0; i < 100 && app.eval("return window.seen.length;") != 1; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(plain(app.eval("return window.seen;")),
            plain(Json::array({Json{{"event", "rilo:quit-requested"}, {"payload", nullptr}}})));
  EXPECT_EQ(app.eval("await window.__RILO__.unlisten(window.extra); return null;"), nullptr);
  std::size_t mark = app.mark();
  quit();
  app.wait_for(event_named("rilo:quit-requested"), 30s, mark);
  for (int i = 0; i < 100 && app.eval("return e2e.events.length;") != 2; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(app.eval("return e2e.events.length;"), 2);
  EXPECT_EQ(app.eval("return window.seen.length;"), 1);
}

// ---- Access policy ----------------------------------------------------------------

TEST(AccessPolicy, PopupsAreLabelledInOrderAndHttpIsRefusedWithoutCounting) {
  RemoteSite site;
  DesktopApp app(AppOptions{{{"RILO_E2E_TRUST", "127.0.0.1=" + site.certificate()}}});
  app.wait_ready();

  EXPECT_EQ(app.eval("return e2e.open(" + to_json_text(Json(site.url("/popup.html"))) + ");"), true);
  app.wait_for(window_created("provider-consent-0"));
  Json report = site.next_report();
  // The popup is a remote page: no bridge, and every command refused.
  EXPECT_EQ(report["bridge"], "undefined") << report.dump();
  EXPECT_EQ(report["controls"], false) << report.dump();
  EXPECT_EQ(report["opener"], true);
  for (const char* key : {"version", "visibility", "external", "finishQuit"})
    EXPECT_TRUE(report[key].get<std::string>().rfind("error", 0) == 0 || report[key] == "status 403")
        << key << ": " << report.dump();

  // Refused: plain http, and https with credentials. The counter stays.
  EXPECT_EQ(app.eval("return e2e.open(\"http://127.0.0.1:9/popup.html\");"), false);
  EXPECT_EQ(app.eval("return e2e.open(\"https://user:pw@127.0.0.1:9/popup.html\");"), false);
  EXPECT_EQ(app.eval("return e2e.open(" + to_json_text(Json(site.url("/second.html"))) + ");"), true);
  app.wait_for(window_created("provider-consent-1"));
  site.next_report();
  EXPECT_FALSE(app.saw(window_created("provider-consent-2")));
  // Whether the engine lets a popup's requests out at all or the host
  // refuses them, none is dispatched: after finish_quit the app is still here.
  EXPECT_EQ(app.call("app|version"), (Json{{"ok", RILO_VERSION}}));
}

TEST(AccessPolicy, ARemotePageInTheMainWindowReachesNoCommand) {
  RemoteSite site;
  DesktopApp app(AppOptions{{{"RILO_E2E_TRUST", "127.0.0.1=" + site.certificate()}}});
  app.wait_ready();
  std::size_t mark = app.mark();
  app.eval("location.href = " + to_json_text(Json(site.url("/remote.html"))) + "; return null;");
  app.wait_for(page_loaded("main"), 30s, mark);
  Json report = site.next_report();
  // Remote pages get neither the bridge nor the window-controls flag, and
  // their own requests are refused before dispatch.
  EXPECT_EQ(report["bridge"], "undefined") << report.dump();
  EXPECT_EQ(report["controls"], false) << report.dump();
  for (const char* key : {"version", "visibility", "external", "finishQuit"})
    EXPECT_TRUE(report[key].get<std::string>().rfind("error", 0) == 0 || report[key] == "status 403")
        << key << ": " << report.dump();
  EXPECT_TRUE(app.saw([](const Json& l) { return l.contains("refused") && l["window"] == "main"; }));
  EXPECT_EQ(app.process().wait_exit(500ms), -1) << "finish_quit got through";
}

std::string js(const std::string& text) { return to_json_text(Json(text)); }

std::string url_encoded(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Waits until the main window shows the test client again after a
// navigation that started after `mark`.
void wait_ready_again(DesktopApp& app, std::size_t mark) {
  app.wait_for(page_loaded("main"), 30s, mark);
  for (int i = 0; i < 200 && app.eval("return window.e2eReady === true;") != true; ++i)
    std::this_thread::sleep_for(50ms);
  ASSERT_EQ(app.eval("return window.e2eReady === true;"), true) << "the test client did not come back";
}

// A popup's page navigates the window that opened it: from its own
// document, and from frames whose documents have no address of their own.
TEST(AccessPolicy, APopupCannotNavigateTheMainWindow) {
  RemoteSite site;
  DesktopApp app(AppOptions{{{"RILO_E2E_TRUST", "127.0.0.1=" + site.certificate()}}});
  app.wait_ready();
  int popups = 0;
  for (std::string how : {"assign", "replace", "blank", "blob", "blank-frame", "data-frame", "sandboxed-frame"}) {
    SCOPED_TRACE(how);
    std::size_t mark = app.mark();
    // A remote page or a document of the popup's making would pass for the
    // app; an empty page would take the popup's origin.
    std::string target = how == "blank" ? "about:blank" : site.url("/landing.html?by=" + how);
    app.eval("window.e2eMarker = \"the same page\"; return null;");
    ASSERT_EQ(app.eval("return e2e.open(" +
                       js(site.url("/navigate-opener.html?how=" + how + "&to=" + url_encoded(target))) + ");"),
              true);
    app.wait_for(window_created("provider-consent-" + std::to_string(popups++)), 30s, mark);
    Json report = site.next_report();
    EXPECT_EQ(report["page"], "/navigate-opener.html") << report.dump();
    // (The engine itself stops a frame of the popup from navigating the
    // opener, with a SecurityError or silently.)
    EXPECT_TRUE(report["navigateOpener"] == "called" || report["navigateOpener"] == "error SecurityError")
        << report.dump();
    // Refused: the remote page never lands in the main window, which keeps
    // showing the web client with its bridge.
    if (how == "assign" || how == "replace" || how == "blank") {
      Json refused = app.wait_for([](const Json& l) { return l.contains("navigation_refused"); }, 30s, mark);
      EXPECT_EQ(refused, (Json{{"navigation_refused", target}, {"window", "main"}}));
    } else if (how == "blob") {
      Json refused = app.wait_for([](const Json& l) { return l.contains("navigation_refused"); }, 30s, mark);
      EXPECT_EQ(refused["navigation_refused"].get<std::string>().rfind("blob:https://127.0.0.1:", 0), 0u)
          << refused.dump();
    }
    auto landed = site.report_within(2s);
    EXPECT_FALSE(landed) << landed->dump();
    EXPECT_EQ(app.eval("return location.protocol + \" \" + window.e2eMarker;"), "rilo: the same page");
    EXPECT_EQ(app.call("app|version"), (Json{{"ok", RILO_VERSION}}));
  }
  EXPECT_FALSE(app.saw([](const Json& l) {
    return l.contains("page_loaded") && l["page_loaded"] == "main" &&
           l["uri"].get<std::string>().rfind("rilo:", 0) != 0;
  }));
}

// A consent page in a popup still talks to its opener and closes itself.
TEST(AccessPolicy, AConsentPopupStillTalksToItsOpenerAndClosesItself) {
  RemoteSite site;
  DesktopApp app(AppOptions{{{"RILO_E2E_TRUST", "127.0.0.1=" + site.certificate()}}});
  app.wait_ready();
  ASSERT_EQ(app.eval(R"(
    window.consentMessages = [];
    window.addEventListener("message", (event) => window.consentMessages.push(event.data));
    return e2e.open()" +
                     js(site.url("/consent.html")) + R"();)"),
            true);
  Json consent = site.next_report();
  EXPECT_EQ(consent["consent"], "done") << consent.dump();
  EXPECT_EQ(consent["opener"], true) << consent.dump();
  app.wait_for(
      [](const Json& l) { return l.contains("window_destroyed") && l["window_destroyed"] == "provider-consent-0"; });
  EXPECT_EQ(plain(app.eval("return window.consentMessages;")), plain(Json::array({Json{{"type", "consent-done"}}})));
}

// The web client's own navigations of the main window go on as before: a
// route of its own, a location change, a link and a form post to a remote
// page, and going back.
TEST(AccessPolicy, TheMainWindowsOwnNavigationsStillGo) {
  RemoteSite site;
  DesktopApp app(AppOptions{{{"RILO_E2E_TRUST", "127.0.0.1=" + site.certificate()}}});
  app.wait_ready();

  std::size_t mark = app.mark();
  app.eval("location.href = \"/workspace/42\"; return null;");
  wait_ready_again(app, mark);
  EXPECT_EQ(app.eval("return location.pathname;"), "/workspace/42");

  struct Case {
    const char* what;
    std::string script;
    const char* method;
  };
  const std::string landing = site.url("/landing.html");
  const Case cases[] = {
      {"location change", "location.href = " + js(landing + "?by=location") + ";", "GET"},
      {"link",
       "const a = document.createElement(\"a\"); a.href = " + js(landing + "?by=link") +
           "; document.body.appendChild(a); a.click();",
       "GET"},
      {"form post",
       "const f = document.createElement(\"form\"); f.method = \"post\"; f.action = " + js(landing + "?by=form") +
           "; document.body.appendChild(f); f.submit();",
       "POST"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    mark = app.mark();
    app.eval(c.script + " return null;");
    Json report = site.next_report();
    EXPECT_EQ(report["page"], "/landing.html") << report.dump();
    EXPECT_EQ(report["method"], c.method) << report.dump();
    // And back to the web client.
    mark = app.mark();
    app.eval("history.back(); return null;");
    wait_ready_again(app, mark);
  }
}

// ---- Windows and evidence -----------------------------------------------------------

TEST(Windows, HostWindowCommandsActOnTheMainWindow) {
  DesktopApp app;
  app.wait_ready();
  Json size = app.call("window|inner_size");
  ASSERT_TRUE(size.contains("ok")) << size.dump();
  EXPECT_EQ(plain(size["ok"]), plain(Json{{"width", 1440}, {"height", 940}}));
  EXPECT_EQ(app.call("window|scale_factor"), (Json{{"ok", 1}}));
  EXPECT_EQ(app.call("window|is_fullscreen"), (Json{{"ok", false}}));
  EXPECT_TRUE(app.call("window|current_monitor")["ok"].is_object());

  EXPECT_EQ(app.call("window|set_size", Json{{"width", 1500}, {"height", 900}}), (Json{{"ok", nullptr}}));
  Json resized;
  for (int i = 0; i < 100; ++i) {
    resized = app.call("window|inner_size")["ok"];
    if (plain(resized) == plain(Json{{"width", 1500}, {"height", 900}})) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(plain(resized), plain(Json{{"width", 1500}, {"height", 900}}));
  // The minimum inner size holds.
  app.call("window|set_size", Json{{"width", 800}, {"height", 600}});
  std::this_thread::sleep_for(500ms);
  Json small = app.call("window|inner_size")["ok"];
  EXPECT_GE(small["width"].get<int>(), 1280);
  EXPECT_GE(small["height"].get<int>(), 800);
  EXPECT_TRUE(app.call("window|set_size", Json{{"width", -1}, {"height", 10}}).contains("err"));
}

TEST(Windows, RestartRunsTheProgramAgain) {
  DesktopApp app;
  app.wait_ready();
  std::size_t mark = app.mark();
  app.eval("setTimeout(() => e2e.call(\"process|restart\"), 100); return null;");
  // The same process starts over: set up again, main page loaded again.
  app.wait_for([](const Json& l) { return l.contains("exiting"); }, 30s, mark);
  app.wait_for([](const Json& l) { return l.contains("ready"); }, 60s, mark);
  app.wait_for(page_loaded("main"), 60s, mark);
  for (int i = 0; i < 200 && app.eval("return window.e2eReady === true;") != true; ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(app.call("app|version"), (Json{{"ok", RILO_VERSION}}));
}

TEST(Evidence, ReadFromTheRealWindowAndMinimizedAfterIconifying) {
  DesktopApp app;
  app.wait_ready();
  Json evidence;
  // The window manager may take a moment to give the new window the focus.
  for (int i = 0; i < 100; ++i) {
    evidence = app.call("native_window_visibility")["ok"];
    if (evidence["keyWindow"] == true) break;
    std::this_thread::sleep_for(50ms);
  }
  // The record as the web client receives it, keys in the record's order.
  Json raw = app.eval(R"(return await e2e.raw("native_window_visibility", { method: "POST", body: "{}" });)");
  EXPECT_EQ(raw["status"], 200);
  EXPECT_EQ(raw["body"], Json({{"supported", true},
                               {"windowAttached", true},
                               {"viewHiddenAncestor", false},
                               {"windowVisible", true},
                               {"minimized", false},
                               {"keyWindow", true},
                               {"appHidden", false},
                               {"occlusionVisible", true}})
                             .dump());

  xdotool({"windowminimize", std::to_string(app.xid())});
  for (int i = 0; i < 100; ++i) {
    evidence = app.call("native_window_visibility")["ok"];
    if (evidence["minimized"] == true) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(evidence["minimized"], true) << evidence.dump();
  EXPECT_EQ(evidence["windowVisible"], false) << evidence.dump();
  EXPECT_EQ(evidence["occlusionVisible"], false) << evidence.dump();
  EXPECT_EQ(evidence["windowAttached"], true) << evidence.dump();

  // And back through the host's own command.
  xdotool({"windowactivate", std::to_string(app.xid())});
  for (int i = 0; i < 100; ++i) {
    evidence = app.call("native_window_visibility")["ok"];
    if (evidence["minimized"] == false) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(app.call("window|minimize"), (Json{{"ok", nullptr}}));
  for (int i = 0; i < 100; ++i) {
    evidence = app.call("native_window_visibility")["ok"];
    if (evidence["minimized"] == true) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(evidence["minimized"], true) << evidence.dump();
}

// ---- Quit -------------------------------------------------------------------------

void activate_quit_action() {
  auto out = run_command({"gdbus", "call", "--session", "--dest", "example.rilo.desktop", "--object-path",
                          "/example/rilo/desktop", "--method", "org.gtk.Actions.Activate", "quit", "[]", "{}"});
  ASSERT_TRUE(out) << "the quit action could not be activated";
}

TEST(Quit, HandshakeHoldsTheRequestUntilFinishQuit) {
  DesktopApp app;
  app.wait_ready();
  activate_quit_action();
  app.wait_for(event_named("rilo:quit-requested"));
  // Held back, and announced afresh on every request.
  std::size_t mark = app.mark();
  activate_quit_action();
  app.wait_for(event_named("rilo:quit-requested"), 30s, mark);
  EXPECT_EQ(app.call("app|version"), (Json{{"ok", RILO_VERSION}}));
  for (int i = 0; i < 100 && app.eval("return e2e.events.length;") != 2; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(app.eval("return e2e.events.map((e) => e.event);"),
            Json::array({"rilo:quit-requested", "rilo:quit-requested"}));

  app.eval("setTimeout(() => e2e.call(\"finish_quit\"), 100); return null;");
  EXPECT_EQ(app.wait_exit(), 0);
  EXPECT_TRUE(app.saw([](const Json& l) { return l.contains("exiting") && l["exiting"] == 0; }));
}

TEST(Quit, CtrlQAndSignalsEndAtOnceWithoutAsking) {
  {
    DesktopApp app;
    app.wait_ready();
    std::string xid = std::to_string(app.xid());
    xdotool({"windowactivate", "--sync", xid});
    xdotool({"key", "--clearmodifiers", "ctrl+q"});
    EXPECT_EQ(app.wait_exit(), 0);
    EXPECT_FALSE(app.saw(event_named("rilo:quit-requested")));
  }
  for (int sig : {SIGTERM, SIGINT}) {
    DesktopApp app;
    app.wait_ready();
    app.process().signal(sig);
    EXPECT_EQ(app.wait_exit(), 0) << "signal " << sig;
    EXPECT_FALSE(app.saw(event_named("rilo:quit-requested")));
  }
}

TEST(Quit, ClosingTheLastWindowEndsTheApplication) {
  RemoteSite site;
  DesktopApp app(AppOptions{{{"RILO_E2E_TRUST", "127.0.0.1=" + site.certificate()}}});
  app.wait_ready();
  app.eval("return e2e.open(" + to_json_text(Json(site.url("/popup.html"))) + ");");
  app.wait_for(window_created("provider-consent-0"));
  site.next_report();
  // The main window closes; the popup keeps the application running.
  app.eval("setTimeout(() => e2e.call(\"window|close\"), 100); return null;");
  app.wait_for([](const Json& l) { return l.contains("window_destroyed") && l["window_destroyed"] == "main"; });
  EXPECT_EQ(app.process().wait_exit(500ms), -1);
  // Closing the popup as a user does, through the window manager, ends it
  // without asking the web client. (Destroying its X window from outside
  // instead races the toolkit's drawing, which then exits on an X error.)
  const std::string popup = std::to_string(app.xid("provider-consent-0"));
  xdotool({"windowactivate", "--sync", popup});
  xdotool({"key", "--clearmodifiers", "alt+F4"});
  EXPECT_EQ(app.wait_exit(), 0);
  EXPECT_FALSE(app.saw(event_named("rilo:quit-requested")));
}

// A page cannot close the main window: not a popup page through its opener,
// not the main window's own page. Popups still close themselves.
TEST(Quit, APageCannotCloseTheMainWindow) {
  RemoteSite site;
  DesktopApp app(AppOptions{{{"RILO_E2E_TRUST", "127.0.0.1=" + site.certificate()}}});
  app.wait_ready();
  ASSERT_EQ(app.eval("return history.length;"), 1);
  ASSERT_EQ(app.eval("return e2e.open(" + js(site.url("/close-opener.html")) + ");"), true);
  app.wait_for(window_created("provider-consent-0"));
  Json report = site.next_report();
  EXPECT_EQ(report["closeOpener"], "called") << report.dump();
  app.wait_for(
      [](const Json& l) { return l.contains("window_destroyed") && l["window_destroyed"] == "provider-consent-0"; });

  app.eval("window.close(); return null;");
  EXPECT_EQ(app.process().wait_exit(1s), -1) << "the application ended";
  EXPECT_FALSE(
      app.saw([](const Json& l) { return l.contains("window_destroyed") && l["window_destroyed"] == "main"; }));
  EXPECT_FALSE(app.saw(event_named("rilo:quit-requested")));
  EXPECT_EQ(app.call("app|version"), (Json{{"ok", RILO_VERSION}}));

  // The granted command still closes it, and the application ends.
  app.eval("setTimeout(() => e2e.call(\"window|close\"), 100); return null;");
  EXPECT_EQ(app.wait_exit(), 0);
  EXPECT_TRUE(app.saw([](const Json& l) { return l.contains("window_destroyed") && l["window_destroyed"] == "main"; }));
}

TEST(Quit, SandboxBuildHoldsNothingBack) {
  DesktopApp app(AppOptions{{}, {}, "example.rilo.desktop.sandbox"});
  // The sandbox build only navigates to its development origin, so there is
  // no test client to wait for: the main window exists once it is created.
  app.wait_for(window_created("main"));
  auto out = run_command({"gdbus", "call", "--session", "--dest", "example.rilo.desktop.sandbox", "--object-path",
                          "/example/rilo/desktop/sandbox", "--method", "org.gtk.Actions.Activate", "quit", "[]", "{}"});
  ASSERT_TRUE(out);
  EXPECT_EQ(app.wait_exit(), 0);
  EXPECT_FALSE(app.saw(event_named("rilo:quit-requested")));
}

// ---- Dialogs, browser, picker --------------------------------------------------------

TEST(Dialogs, TheRealSavePanelAnswersThePathOrNothing) {
  DesktopApp app;
  app.wait_ready();
  std::uint64_t main = app.xid();
  std::string folder = app.home() / "chosen";
  ASSERT_TRUE(run_command({"mkdir", "-p", folder}));

  std::string pending = app.start_call("test|save_panel", Json{{"title", "Save original"}, {"name", "report.pdf"}});
  auto dialog = wait_for_active_window_other_than(main);
  ASSERT_TRUE(dialog) << "no save panel appeared";
  auto title = run_command({"xdotool", "getwindowname", std::to_string(*dialog)});
  EXPECT_EQ(title, "Save original\n");
  // Type a full path into the name field and accept.
  xdotool({"key", "--clearmodifiers", "ctrl+a"});
  xdotool({"type", "--delay", "5", folder + "/renamed.pdf"});
  std::this_thread::sleep_for(300ms);
  xdotool({"key", "Return"});
  EXPECT_EQ(app.answer(pending), (Json{{"ok", folder + "/renamed.pdf"}}));

  // Cancelled: nothing.
  pending = app.start_call("test|save_panel", Json{{"title", "Save workspace export"}, {"name", "export.json"}});
  dialog = wait_for_active_window_other_than(main);
  ASSERT_TRUE(dialog);
  xdotool({"key", "Escape"});
  EXPECT_EQ(app.answer(pending), (Json{{"ok", nullptr}}));
}

TEST(Dialogs, TheRealConfirmationDialogOpensOnlyOnOpen) {
  DesktopApp app;
  app.wait_ready();
  std::uint64_t main = app.xid();

  std::string pending = app.start_call("test|confirm_link", Json{{"display", "example.org:8443"}});
  ASSERT_TRUE(wait_for_active_window_other_than(main)) << "no dialog appeared";
  // The default answer (Return) is Cancel.
  xdotool({"key", "Return"});
  EXPECT_EQ(app.answer(pending), (Json{{"ok", false}}));

  pending = app.start_call("test|confirm_link", Json{{"display", "example.org"}});
  ASSERT_TRUE(wait_for_active_window_other_than(main));
  xdotool({"key", "--clearmodifiers", "alt+o"});
  EXPECT_EQ(app.answer(pending), (Json{{"ok", true}}));
}

// A stand-in browser, registered as the user's handler for https, that
// appends every address it is given to a file.
std::string install_stand_in_browser(DesktopApp& app) {
  std::string opened = app.home() / "opened.txt";
  std::string apps = app.home() / "data/applications";
  EXPECT_TRUE(run_command({"mkdir", "-p", apps, app.home() / "config"}));
  testing::write_file(apps + "/stand-in-browser.desktop",
                      "[Desktop Entry]\nType=Application\nName=Stand-in browser\n"
                      "Exec=sh -c 'echo \"$1\" >> " +
                          opened + "' sh %u\nMimeType=x-scheme-handler/https;\n");
  testing::write_file(app.home() / "config/mimeapps.list",
                      "[Default Applications]\nx-scheme-handler/https=stand-in-browser.desktop\n");
  return opened;
}

std::string wait_for_file(const std::string& path, const std::string& content) {
  for (int i = 0; i < 100 && testing::read_file(path) != content; ++i) std::this_thread::sleep_for(50ms);
  return testing::read_file(path);
}

TEST(Dialogs, TheDefaultBrowserGetsTheAddress) {
  DesktopApp app;
  std::string opened = install_stand_in_browser(app);
  app.wait_ready();
  EXPECT_EQ(app.call("test|open_in_browser", Json{{"url", "https://example.org/a?b=c"}}), (Json{{"ok", nullptr}}));
  EXPECT_EQ(wait_for_file(opened, "https://example.org/a?b=c\n"), "https://example.org/a?b=c\n");
  // No handler for the scheme: the host's message.
  EXPECT_EQ(app.call("test|open_in_browser", Json{{"url", "no-such-scheme://x"}}),
            (Json{{"err", "Rilo could not open the system browser."}}));
}

TEST(Dialogs, ExternalLinksAskFirstUnlessTrusted) {
  DesktopApp app;
  std::string opened = install_stand_in_browser(app);
  app.wait_ready();
  std::uint64_t main = app.xid();

  // A trusted site opens at once, in its normalised form.
  EXPECT_EQ(app.call("open_external_url", Json{{"url", "https://WWW.Dropbox.com:443/home"}}), (Json{{"ok", nullptr}}));
  EXPECT_EQ(wait_for_file(opened, "https://www.dropbox.com/home\n"), "https://www.dropbox.com/home\n");
  // Refused addresses show nothing.
  EXPECT_EQ(app.call("open_external_url", Json{{"url", "http://example.org/"}}),
            (Json{{"err", "Rilo refused an unsafe web address."}}));

  // Any other site asks; Cancel answers null and opens nothing.
  std::string pending = app.start_call("open_external_url", Json{{"url", "https://example.org:8443/p"}});
  ASSERT_TRUE(wait_for_active_window_other_than(main)) << "no confirmation dialog appeared";
  xdotool({"key", "Escape"});
  EXPECT_EQ(app.answer(pending), (Json{{"ok", nullptr}}));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(testing::read_file(opened), "https://www.dropbox.com/home\n");

  // Open answers null after opening.
  pending = app.start_call("open_external_url", Json{{"url", "https://example.org:8443/p"}});
  ASSERT_TRUE(wait_for_active_window_other_than(main));
  xdotool({"key", "--clearmodifiers", "alt+o"});
  EXPECT_EQ(app.answer(pending), (Json{{"ok", nullptr}}));
  EXPECT_EQ(wait_for_file(opened, "https://www.dropbox.com/home\nhttps://example.org:8443/p\n"),
            "https://www.dropbox.com/home\nhttps://example.org:8443/p\n");
}

TEST(Picker, FrameSaysReadyAndReportsAnUnreachablePicker) {
  DesktopApp app;
  app.wait_ready();
  Json messages = app.eval(R"(
    return await e2e.picker({ type: "rilo-picker-init", nonce: "n-7",
                              session: { appId: "1", developerKey: "k", oauthToken: "t" },
                              origin: "rilo://localhost" });)",
                           "main", 60s);
  ASSERT_TRUE(messages.is_array()) << messages.dump();
  ASSERT_EQ(messages.size(), 2u) << messages.dump();
  EXPECT_EQ(plain(messages[0]), plain(Json{{"type", "rilo-picker-ready"}}));
  // Google's script cannot load here: one error, with the nonce echoed.
  EXPECT_EQ(plain(messages[1]), plain(Json{{"type", "rilo-picker-error"},
                                           {"nonce", "n-7"},
                                           {"message", "Google Picker could not be loaded. Try again."}}));
}

// ---- Saving (skipped while the save commands answer "not available yet") ----------------

// The save commands are built into this program: an unknown session is
// answered as such, never with "not available yet".
::testing::AssertionResult saving_available(DesktopApp& app) {
  Json probe = app.call("abort_original_save", Json{{"sessionId", "0"}});
  if (probe.contains("err") && probe["err"] == "This Rilo feature is not available yet.")
    return ::testing::AssertionFailure() << "the save commands answer \"not available yet\"";
  return ::testing::AssertionSuccess();
}

TEST(Saving, ByteSaveThroughTheBinaryIpcAndTheRealPanel) {
  DesktopApp app;
  app.wait_ready();
  ASSERT_TRUE(saving_available(app));
  std::uint64_t main = app.xid();
  std::string folder = app.home() / "saved";
  ASSERT_TRUE(run_command({"mkdir", "-p", folder}));
  Bytes content(3 * 1024 * 1024 + 17);
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 31);
  std::string digest = sha256_hex(content);

  std::string begin = app.start_call(
      "begin_original_save", Json{{"name", "original.bin"}, {"sha256", digest}, {"byteLength", content.size()}});
  ASSERT_TRUE(wait_for_active_window_other_than(main)) << "no save panel appeared";
  xdotool({"key", "--clearmodifiers", "ctrl+a"});
  xdotool({"type", "--delay", "5", folder + "/original.bin"});
  std::this_thread::sleep_for(300ms);
  xdotool({"key", "Return"});
  Json session = app.answer(begin);
  ASSERT_TRUE(session.contains("ok") && session["ok"].is_string()) << session.dump();

  Json written = app.eval(R"(
    const total = )" + std::to_string(content.size()) +
                          R"(;
    const bytes = new Uint8Array(total);
    for (let i = 0; i < total; i++) bytes[i] = (i * 31) & 255;
    for (let at = 0; at < total; at += 1048576) {
      const r = await e2e.call("write_original_save", { sessionId: )" +
                          session["ok"].dump() + R"(, bytes: bytes.subarray(at, Math.min(total, at + 1048576)) });
      if (r.err !== undefined) return r;
    }
    return await e2e.call("finish_original_save", { sessionId: )" +
                          session["ok"].dump() + R"( });)");
  EXPECT_EQ(written, (Json{{"ok", folder + "/original.bin"}}));
  EXPECT_EQ(sha256_hex(as_bytes(testing::read_file(folder + "/original.bin"))), digest);
}

TEST(Saving, AReloadAbortsTheOpenSession) {
  DesktopApp app;
  app.wait_ready();
  ASSERT_TRUE(saving_available(app));
  std::uint64_t main = app.xid();
  std::string folder = app.home() / "saved";
  ASSERT_TRUE(run_command({"mkdir", "-p", folder}));
  std::string begin = app.start_call("begin_original_save",
                                     Json{{"name", "a.bin"}, {"sha256", std::string(64, 'a')}, {"byteLength", 10}});
  ASSERT_TRUE(wait_for_active_window_other_than(main));
  xdotool({"key", "--clearmodifiers", "ctrl+a"});
  xdotool({"type", "--delay", "5", folder + "/a.bin"});
  std::this_thread::sleep_for(300ms);
  xdotool({"key", "Return"});
  Json session = app.answer(begin);
  ASSERT_TRUE(session.contains("ok") && session["ok"].is_string()) << session.dump();

  std::size_t mark = app.mark();
  app.eval("location.reload(); return null;");
  app.wait_for(page_loaded("main"), 30s, mark);
  app.wait_ready();
  Json write = app.call("write_original_save", Json{{"sessionId", session["ok"]}, {"bytes", Json::array({1})}});
  EXPECT_TRUE(write.contains("err")) << write.dump();
}

}  // namespace
}  // namespace rilo::e2e
