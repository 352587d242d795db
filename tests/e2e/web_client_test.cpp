// End-to-end: the shipped web client (web/) in the real desktop program,
// used as a person uses it: the pointer clicks its buttons (xdotool), the
// real file chooser and save panel take typed paths, the session bus asks
// the program to quit.

#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "common/base64.hpp"
#include "common/crypto.hpp"
#include "e2e/support/desktop_process.hpp"
#include "e2e/support/release_pack.hpp"
#include "support/https_server.hpp"

namespace rilo::e2e {
namespace {

std::string js(const std::string& text) { return to_json_text(Json(text)); }

AppOptions client_options(std::map<std::string, std::string> env = {}) {
  AppOptions options;
  options.env = std::move(env);
  options.program = testing::binary_path("rilo-desktop-e2e-webclient");
  return options;
}

// The client is ready once every listener is in place.
void wait_client(DesktopApp& app) {
  app.wait_for([](const Json& l) { return l.contains("page_loaded") && l["page_loaded"] == "main"; }, 60s);
  for (int i = 0; i < 200; ++i) {
    if (app.eval("return document.documentElement.dataset.ready === 'true';") == true) return;
    std::this_thread::sleep_for(50ms);
  }
  ADD_FAILURE() << "the web client never became ready";
}

// Polls an expression of the page until it has the wanted value; its last value.
Json wait_page(DesktopApp& app, const std::string& expression, const Json& wanted,
               std::chrono::milliseconds timeout = 30s) {
  Json value;
  for (auto end = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < end;) {
    value = app.eval("return " + expression + ";");
    if (value == wanted) return value;
    std::this_thread::sleep_for(50ms);
  }
  return value;
}

std::string text_of(DesktopApp& app, const std::string& id) {
  Json text = app.eval("return document.querySelector(" + js("#" + id) + ").textContent;");
  return text.is_string() ? text.get<std::string>() : std::string();
}

void activate(DesktopApp& app) {
  std::string xid = std::to_string(app.xid());
  // The window manager may still be starting up.
  for (int i = 0; i < 50 && !run_command({"xdotool", "windowactivate", "--sync", xid}, 5s); ++i)
    std::this_thread::sleep_for(100ms);
}

// Where an element is, in window coordinates (the page fills the window;
// `zoom` is the page zoom).
std::pair<int, int> centre_of(DesktopApp& app, const std::string& selector, double zoom = 1) {
  Json box =
      app.eval("const e = document.querySelector(" + js(selector) +
               "); if (!e) return null; e.scrollIntoView({ block: 'nearest' }); const r = e.getBoundingClientRect();"
               " return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)];");
  if (!box.is_array()) {
    ADD_FAILURE() << "no element " << selector;
    return {0, 0};
  }
  return {static_cast<int>(box[0].get<int>() * zoom), static_cast<int>(box[1].get<int>() * zoom)};
}

// A click of the real pointer on an element of the page.
void click(DesktopApp& app, const std::string& selector, double zoom = 1) {
  auto [x, y] = centre_of(app, selector, zoom);
  xdotool({"mousemove", "--window", std::to_string(app.xid()), std::to_string(x), std::to_string(y), "click", "1"});
}

void show_panel(DesktopApp& app, const std::string& name, double zoom = 1) {
  click(app, "#tab-" + name, zoom);
  EXPECT_EQ(wait_page(app, "!document.getElementById('panel-" + name + "').hidden", true), true) << name;
}

std::pair<int, int> window_position(const std::string& xid) {
  auto info = run_command({"xdotool", "getwindowgeometry", "--shell", xid});
  if (!info) return {-1, -1};
  auto field = [&](const std::string& name) {
    auto at = info->find(name + "=");
    return at == std::string::npos ? -1 : std::atoi(info->c_str() + at + name.size() + 1);
  };
  return {field("X"), field("Y")};
}

Json visibility(DesktopApp& app) {
  return app.eval("return await window.__RILO__.invoke('native_window_visibility');");
}

// Types a path into the real file dialog that has the focus and accepts it,
// again when the dialog is still open afterwards (a loaded virtual display
// drops a key now and then). `done` tells when the dialog has answered. An
// open dialog takes the path in its location field (Ctrl+L), a save panel
// in its name field.
enum class DialogKind { Open, Save };
void answer_file_dialog(DesktopApp& app, DialogKind kind, const std::string& path, const std::function<bool()>& done) {
  std::uint64_t main = app.xid();
  auto dialog = wait_for_active_window_other_than(main);
  ASSERT_TRUE(dialog) << "no file dialog appeared";
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::this_thread::sleep_for(300ms);
    if (kind == DialogKind::Open) xdotool({"key", "--clearmodifiers", "ctrl+l"});
    xdotool({"key", "--clearmodifiers", "ctrl+a"});
    xdotool({"type", "--delay", "20", path});
    std::this_thread::sleep_for(300ms);
    xdotool({"key", "Return"});
    for (int i = 0; i < 60; ++i) {
      if (done()) return;
      std::this_thread::sleep_for(50ms);
    }
    if (active_window() != dialog) return;
  }
}

// Picks a file in the page's file input through the real file chooser.
void pick_file(DesktopApp& app, const std::string& path) {
  click(app, "#copy-file");
  auto taken = [&] { return app.eval("return !document.getElementById('copy-save').disabled;") == true; };
  answer_file_dialog(app, DialogKind::Open, path, taken);
  ASSERT_TRUE(taken()) << "the file was not taken";
}

// Types the destination into the real save panel and accepts it.
void answer_save_panel(DesktopApp& app, const std::string& path) {
  auto panel = wait_for_active_window_other_than(app.xid());
  ASSERT_TRUE(panel) << "no save panel appeared";
  EXPECT_EQ(run_command({"xdotool", "getwindowname", std::to_string(*panel)}), "Save original\n");
  answer_file_dialog(app, DialogKind::Save, path, [&] {
    return app.eval(
               "return document.getElementById('copy-progress').value > 0 || "
               "document.getElementById('copy-result').textContent !== '';") == true;
  });
}

// A file of `size` bytes in a pattern that shows misplaced chunks.
std::string make_file(const std::string& path, std::size_t size) {
  Bytes content(size);
  for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<std::uint8_t>((i * 31) ^ (i >> 20));
  testing::write_file(path, std::string(content.begin(), content.end()));
  return sha256_hex(content);
}

std::vector<std::string> folder_entries(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  return names;
}

// Records every value the save's progress bar takes.
void record_progress(DesktopApp& app) {
  app.eval(R"(
    window.progressSeen = [];
    const bar = document.getElementById("copy-progress");
    new MutationObserver(() => progressSeen.push(bar.value)).observe(bar, { attributes: true });
    new MutationObserver(() => progressSeen.push(bar.value)).observe(document.getElementById("copy-state"),
                                                                      { childList: true, characterData: true, subtree: true });
    return null;)");
}

// A screenshot once the page has painted what it shows now.
void screenshot(DesktopApp& app, const std::string& path) {
  run_command({"mkdir", "-p", std::filesystem::path(path).parent_path()});
  app.eval("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return null;");
  std::this_thread::sleep_for(200ms);
  std::remove(path.c_str());
  EXPECT_TRUE(screenshot_window(app.xid(), path)) << path;
}

TEST(WebClient, TitleBarButtonsMinimiseMaximiseAndClose) {
  DesktopApp app(client_options());
  wait_client(app);
  activate(app);
  EXPECT_EQ(app.eval("return !document.getElementById('titlebar').hidden;"), true);

  click(app, "#window-minimize");
  Json evidence;
  for (int i = 0; i < 100 && evidence["minimized"] != true; ++i) {
    std::this_thread::sleep_for(50ms);
    evidence = visibility(app);
  }
  EXPECT_EQ(evidence["minimized"], true) << evidence.dump();

  activate(app);
  auto width = [&] { return app.eval("return window.innerWidth;"); };
  Json before = width();
  click(app, "#window-maximize");
  Json after = wait_page(app, "window.innerWidth", 1920);
  EXPECT_EQ(after, 1920) << "maximised from " << before.dump();
  // A double click on the title bar restores it.
  std::string xid = std::to_string(app.xid());
  auto [x, y] = centre_of(app, "#titlebar-drag");
  xdotool({"mousemove", "--window", xid, std::to_string(x), std::to_string(y), "click", "--repeat", "2", "--delay",
           "80", "1"});
  EXPECT_EQ(wait_page(app, "window.innerWidth", before), before);

  // Pressed and moved, the title bar moves the window. The move starts once
  // the press has reached the page and come back as a command, which on a
  // busy machine can take longer than a quick drag lasts: a drag that ended
  // before that moved nothing, and is tried again (a title bar that never
  // moves the window fails all three).
  std::this_thread::sleep_for(300ms);
  auto start = window_position(xid);
  std::pair<int, int> moved = start;
  for (int attempt = 0; attempt < 3 && moved == start; ++attempt) {
    auto [from_x, from_y] = centre_of(app, "#titlebar-drag");
    xdotool({"mousemove", "--window", xid, std::to_string(from_x), std::to_string(from_y), "mousedown", "1"});
    std::this_thread::sleep_for(200ms);
    for (int step = 0; step < 8; ++step) {
      xdotool({"mousemove_relative", "--", "10", "6"});
      std::this_thread::sleep_for(40ms);
    }
    xdotool({"mouseup", "1"});
    for (int i = 0; i < 40 && moved == start; ++i) {
      std::this_thread::sleep_for(50ms);
      moved = window_position(xid);
    }
  }
  EXPECT_NE(moved, start) << "the window did not move";

  // Nothing is being saved: the close button closes at once.
  click(app, "#window-close");
  EXPECT_EQ(app.wait_exit(), 0);
  EXPECT_TRUE(app.saw([](const Json& l) { return l.contains("window_destroyed") && l["window_destroyed"] == "main"; }));
  EXPECT_FALSE(app.saw([](const Json& l) { return l.contains("event") && l["event"] == "rilo:quit-requested"; }));
}

TEST(WebClient, SavesA30MiBFileThroughTheRealPanelWithProgress) {
  DesktopApp app(client_options());
  wait_client(app);
  activate(app);
  std::string folder = app.home() / "saved";
  ASSERT_TRUE(run_command({"mkdir", "-p", folder}));
  std::string digest = make_file(app.home() / "photo.raw", 30u << 20);

  show_panel(app, "files");
  pick_file(app, app.home() / "photo.raw");
  EXPECT_EQ(text_of(app, "copy-state"), "photo.raw, 30.0 MiB.");
  record_progress(app);
  click(app, "#copy-save");
  answer_save_panel(app, folder + "/copy.raw");
  // The README's picture of a save under way.
  if (wait_page(app, "document.getElementById('copy-progress').value >= 20", true) == true)
    screenshot(app, std::string(RILO_BINARY_DIR) + "/web-client-screenshots/files-saving-light.png");
  EXPECT_EQ(wait_page(app, "document.getElementById('copy-result').textContent", "Saved to " + folder + "/copy.raw"),
            "Saved to " + folder + "/copy.raw");
  EXPECT_EQ(text_of(app, "copy-state"), "Saved 30.0 MiB, SHA-256 " + digest + ".");
  EXPECT_EQ(sha256_hex(as_bytes(testing::read_file(folder + "/copy.raw"))), digest);
  EXPECT_EQ(folder_entries(folder), std::vector<std::string>{"copy.raw"});

  // The bar moved through the save, not only from empty to full.
  Json seen = app.eval("return progressSeen;");
  std::set<int> between;
  for (const auto& v : seen)
    if (v.get<double>() > 0 && v.get<double>() < 100) between.insert(static_cast<int>(v.get<double>()));
  EXPECT_GE(between.size(), 5u) << seen.dump();
  EXPECT_EQ(app.eval("return document.getElementById('copy-progress').value;"), 100);
  EXPECT_EQ(text_of(app, "open-saves-summary"), "No save in progress.");
}

TEST(WebClient, CancellingHalfWayLeavesNothingBehind) {
  DesktopApp app(client_options());
  wait_client(app);
  activate(app);
  std::string folder = app.home() / "saved";
  ASSERT_TRUE(run_command({"mkdir", "-p", folder}));
  make_file(app.home() / "big.raw", 100u << 20);

  show_panel(app, "files");
  pick_file(app, app.home() / "big.raw");
  click(app, "#copy-save");
  answer_save_panel(app, folder + "/big.raw");
  // Under way: the Cancel button works while the bytes go out.
  ASSERT_EQ(wait_page(app, "document.getElementById('copy-progress').value > 0", true), true);
  click(app, "#copy-cancel");
  EXPECT_EQ(wait_page(app, "document.getElementById('copy-state').textContent", "Cancelled: nothing was left behind."),
            "Cancelled: nothing was left behind.");
  Json at = app.eval("return document.getElementById('copy-progress').value;");
  EXPECT_EQ(at, 0);
  // Neither the file nor its hidden staging file is there.
  EXPECT_EQ(folder_entries(folder), std::vector<std::string>{});
  EXPECT_EQ(text_of(app, "open-saves-summary"), "No save in progress.");
}

void activate_quit_action() {
  auto out = run_command({"gdbus", "call", "--session", "--dest", "example.rilo.desktop", "--object-path",
                          "/example/rilo/desktop", "--method", "org.gtk.Actions.Activate", "quit", "[]", "{}"});
  ASSERT_TRUE(out) << "the quit action could not be activated";
}

// While a save is open, the page's close button and the session bus's quit
// action both ask first, naming the save; the question can be declined.
TEST(WebClient, CloseAndQuitAskWhileASaveIsOpen) {
  DesktopApp app(client_options());
  wait_client(app);
  activate(app);
  std::string folder = app.home() / "saved";
  ASSERT_TRUE(run_command({"mkdir", "-p", folder}));
  make_file(app.home() / "big.raw", 100u << 20);

  show_panel(app, "files");
  pick_file(app, app.home() / "big.raw");
  click(app, "#copy-save");
  answer_save_panel(app, folder + "/big.raw");
  ASSERT_EQ(wait_page(app, "document.getElementById('copy-progress').value > 0", true), true);

  click(app, "#window-close");
  ASSERT_EQ(wait_page(app, "document.getElementById('quit-dialog').open", true), true) << "no question was asked";
  EXPECT_EQ(text_of(app, "quit-title"), "Close Rilo?");
  std::string items = text_of(app, "quit-items");
  EXPECT_EQ(items.rfind("big.raw (original, ", 0), 0u) << items;
  // Keep working: the question goes, the save goes on.
  click(app, "#quit-stay");
  EXPECT_EQ(wait_page(app, "document.getElementById('quit-dialog').open", false), false);
  EXPECT_EQ(app.process().wait_exit(300ms), -1);

  activate_quit_action();
  ASSERT_EQ(wait_page(app, "document.getElementById('quit-dialog').open", true), true) << "no question was asked";
  EXPECT_EQ(text_of(app, "quit-title"), "Quit Rilo?");
  click(app, "#quit-confirm");
  EXPECT_EQ(app.wait_exit(), 0);
  EXPECT_EQ(folder_entries(folder), std::vector<std::string>{});
}

TEST(WebClient, QuitGoesAheadAtOnceWhenNothingIsOpen) {
  DesktopApp app(client_options());
  wait_client(app);
  activate_quit_action();
  EXPECT_EQ(app.wait_exit(), 0);
  EXPECT_TRUE(app.saw([](const Json& l) { return l.contains("event") && l["event"] == "rilo:quit-requested"; }));
}

// A save cut short by a crash whose staged file was then replaced: the next
// start keeps what it cannot prove it made and says so, and the page lists
// that notice (sent before the page listened) until the person dismisses it.
TEST(WebClient, ASaveCutShortIsReportedAtTheNextStart) {
  testing::TempDir home;
  std::map<std::string, std::string> env = {{"HOME", home.path()},
                                            {"XDG_CACHE_HOME", home / "cache"},
                                            {"XDG_DATA_HOME", home / "data"},
                                            {"XDG_CONFIG_HOME", home / "config"}};
  std::string folder = home / "saved";
  ASSERT_TRUE(run_command({"mkdir", "-p", folder}));
  make_file(home / "big.raw", 100u << 20);
  {
    DesktopApp app(client_options(env));
    wait_client(app);
    activate(app);
    show_panel(app, "files");
    pick_file(app, home / "big.raw");
    click(app, "#copy-save");
    answer_save_panel(app, folder + "/big.raw");
    ASSERT_EQ(wait_page(app, "document.getElementById('copy-progress').value > 0", true), true);
    app.process().signal(SIGKILL);
    app.wait_exit();
  }
  auto left = folder_entries(folder);
  ASSERT_EQ(left.size(), 1u) << "the staged file should be there after the crash";
  std::string staged = folder + "/" + left[0];
  ASSERT_TRUE(run_command({"cp", staged, staged + ".copy"}));
  ASSERT_TRUE(run_command({"mv", staged + ".copy", staged}));

  DesktopApp app(client_options(env));
  wait_client(app);
  activate(app);
  EXPECT_EQ(wait_page(app, "document.querySelectorAll('#recovery-list li').length", 1), 1);
  EXPECT_EQ(app.eval("return document.getElementById('recovery').hidden;"), false);
  Json notice_text = app.eval("return document.querySelector('#recovery-list li span').textContent;");
  std::string notice = notice_text.is_string() ? notice_text.get<std::string>() : "";
  EXPECT_EQ(notice.rfind("Partial cleanup could not complete. Recovery record retained at " + home / "cache", 0), 0u)
      << notice;
  EXPECT_EQ(folder_entries(folder), left);
  screenshot(app, std::string(RILO_BINARY_DIR) + "/web-client-screenshots/recovery-light.png");
  click(app, "#recovery-list button");
  EXPECT_EQ(wait_page(app, "document.getElementById('recovery').hidden", true), true);
}

// Without a mouse: Tab reaches the window buttons first, then the panel
// list, whose arrow keys switch panels.
TEST(WebClient, TheKeyboardReachesTheTitleBarAndThePanels) {
  DesktopApp app(client_options());
  wait_client(app);
  activate(app);
  const char* order[] = {"window-minimize", "window-maximize", "window-close", "tab-account"};
  for (const char* id : order) {
    xdotool({"key", "--clearmodifiers", "Tab"});
    EXPECT_EQ(wait_page(app, "document.activeElement.id", id, 5s), id);
  }
  xdotool({"key", "Down"});
  EXPECT_EQ(wait_page(app, "document.activeElement.id", "tab-workspace", 5s), "tab-workspace");
  EXPECT_EQ(app.eval("return document.getElementById('panel-workspace').hidden;"), false);
  EXPECT_EQ(app.eval("return document.getElementById('panel-account').hidden;"), true);
  // The focused tab shows a visible ring.
  EXPECT_EQ(app.eval("return getComputedStyle(document.activeElement).outlineStyle;"), "solid");
}

// Screenshots of every panel at the window's minimum size, light and dark,
// and two at 200 % zoom, for the README (build/web-client-screenshots).
TEST(WebClient, ScreenshotsOfEachPanel) {
  std::string folder = std::string(RILO_BINARY_DIR) + "/web-client-screenshots";
  ASSERT_TRUE(run_command({"mkdir", "-p", folder}));
  const char* panels[] = {"account", "workspace", "files", "links", "window", "updates"};
  for (std::string theme : {"light", "dark"}) {
    SCOPED_TRACE(theme);
    DesktopApp app(client_options({{"GTK_THEME", theme == "dark" ? "Adwaita:dark" : "Adwaita"}}));
    wait_client(app);
    activate(app);
    ASSERT_EQ(app.eval("return matchMedia('(prefers-color-scheme: dark)').matches;"), theme == "dark");
    app.eval("await window.__RILO__.invoke('window|set_size', { width: 1280, height: 800 }); return null;");
    ASSERT_EQ(wait_page(app, "[window.innerWidth, window.innerHeight]", Json::array({1280, 800})),
              Json::array({1280, 800}));
    for (const std::string panel : panels) {
      show_panel(app, panel);
      if (panel == "updates") {
        click(app, "#update-check");
        wait_page(app, "document.getElementById('update-result').textContent.length > 0", true);
      }
      // Nothing in the panel may reach past the window's right edge.
      EXPECT_EQ(app.eval("return document.documentElement.scrollWidth <= window.innerWidth;"), true) << panel;
      screenshot(app, folder + "/" + panel + "-" + theme + ".png");
    }
    if (theme == "dark") continue;
    // 200 %: the same window shows the narrow layout, still without
    // sideways scrolling.
    app.eval("await window.__RILO__.invoke('webview|set_webview_zoom', { value: 2 }); return null;");
    for (const std::string panel : {"account", "files"}) {
      show_panel(app, panel, 2);
      EXPECT_EQ(app.eval("return document.documentElement.scrollWidth <= window.innerWidth;"), true) << panel;
      screenshot(app, folder + "/" + panel + "-zoom-200.png");
    }
  }
}

// ---- Sign-in (run with a Secret Service and the test identity provider) -----------

// Types into a field of the page as a person does: click, select all, type.
// A key the virtual display drops now and then is typed again.
void type_into(DesktopApp& app, const std::string& selector, const std::string& text) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    click(app, selector);
    xdotool({"key", "--clearmodifiers", "ctrl+a"});
    xdotool({"type", "--delay", "20", text});
    if (wait_page(app, "document.querySelector(" + js(selector) + ").value", text, 2s) == text) return;
  }
  ADD_FAILURE() << "could not type into " << selector;
}

std::string b64url(const std::string& text) {
  return base64url_encode(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The product API's sign-in endpoints on 127.0.0.1, answered from a table.
class ScriptedApi {
 public:
  using Answer = std::function<std::pair<int, Json>()>;
  ScriptedApi()
      : server_(certificate_, [this](const testing::ServerRequest& request, testing::ServerConnection& c) {
          Answer answer;
          {
            std::lock_guard lock(mutex_);
            auto it = answers_.find(request.target);
            if (it != answers_.end()) answer = it->second;
          }
          if (!answer) {
            c.respond(404, R"({"code":"NOT_SCRIPTED"})");
            return;
          }
          auto [status, body] = answer();
          c.respond(status, to_json_text(body));
        }) {}
  void on(const std::string& path, Answer answer) {
    std::lock_guard lock(mutex_);
    answers_["/auth/" + path] = std::move(answer);
  }
  std::vector<testing::ServerRequest> requests(const std::string& path) const {
    std::vector<testing::ServerRequest> out;
    for (auto& r : server_.requests())
      if (r.target == "/auth/" + path) out.push_back(r);
    return out;
  }
  std::string origin() const { return "https://127.0.0.1:" + std::to_string(server_.port()); }
  const testing::TestCertificate& certificate() const { return certificate_; }

 private:
  testing::TestCertificate certificate_ = testing::TestCertificate::make();
  std::mutex mutex_;
  std::map<std::string, Answer> answers_;
  testing::HttpsServer server_;
};

bool keyring_session() { return std::getenv("RILO_KEYRING_SESSION") != nullptr; }

std::string state_of(DesktopApp& app, const std::string& id, const std::string& starting) {
  Json text =
      wait_page(app, "document.getElementById(" + js(id) + ").textContent.startsWith(" + js(starting) + ")", true);
  std::string now = text_of(app, id);
  EXPECT_EQ(text, true) << id << ": " << now << " | " << text_of(app, id.substr(0, id.find('-')) + "-result");
  return now;
}

TEST(WebClientSignIn, EmailCodeSignInRefreshChoiceAndSignOut) {
  if (!keyring_session()) GTEST_SKIP() << "needs a Secret Service session (ctest e2e_WebClientSignIn)";
  const std::string attempt = "5d1e4a0c-7b2f-4c3d-9e8f-0a1b2c3d4e5f";
  auto access_token = [](const std::string& salt) {
    return b64url(R"({"alg":"none"})") + "." +
           b64url(R"({"jti":"6f1c2a9e-0b1d-4c5e-8f7a-1234567890ab","n":")" + salt + R"("})") + ".sig";
  };
  auto grant = [&](const std::string& salt, char refresh) {
    return [=] {
      return std::pair<int, Json>{200, Json{{"accessToken", access_token(salt)},
                                            {"refreshToken", std::string(43, refresh)},
                                            {"expiresAt", wall_ms() + 600000}}};
    };
  };
  ScriptedApi api;
  api.on("start", [&] { return std::pair<int, Json>{200, Json{{"id", attempt}}}; });
  api.on("exchange", grant("1", 'a'));
  api.on("refresh", grant("2", 'b'));
  api.on("signout", [] { return std::pair<int, Json>{200, Json::object()}; });
  api.on("providers", [] {
    return std::pair<int, Json>{200, Json{{"google", true}, {"email", true}, {"microsoft", true}}};
  });

  testing::TempDir certs;
  std::string ca = api.certificate().write_to(certs.path()).first;
  AppOptions options = client_options();
  options.settings = {"API_ORIGIN=" + api.origin(), "EXTRA_CA_FILE=" + ca, "SIGN_IN_HOST=localhost"};
  DesktopApp app(options);
  wait_client(app);
  activate(app);

  type_into(app, "#workforce-email", "user@example.com");
  click(app, "#workforce-email-start");
  state_of(app, "workforce-state", "A code was sent to user@example.com.");
  ASSERT_EQ(api.requests("start").size(), 1u);
  EXPECT_EQ(parse_json(api.requests("start")[0].body).value()["email"], "user@example.com");
  type_into(app, "#workforce-code", "123456");
  click(app, "#workforce-finish");
  state_of(app, "workforce-state", "Signed in, expires at ");
  EXPECT_EQ(parse_json(api.requests("exchange").at(0).body).value()["code"], "123456");

  click(app, "#workforce-refresh");
  for (int i = 0; i < 100 && api.requests("refresh").empty(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(api.requests("refresh").size(), 1u);
  state_of(app, "workforce-state", "Signed in, expires at ");

  // The account choice, with the native configuration the page remembers.
  type_into(app, "#native-authority", "https://localhost/rilo-tenant");
  type_into(app, "#native-client", "rilo-desktop-test");
  type_into(app, "#native-scope", "openid");
  click(app, "#choice-read");
  state_of(app, "choice-state", "Saved sign-ins: workforce. Signs in with: workforce.");
  click(app, "#choice-workforce");
  state_of(app, "choice-state", "Saved sign-ins: workforce. Signs in with: workforce (account ");
  click(app, "#choice-forget");
  state_of(app, "choice-state", "Saved sign-ins: workforce. Signs in with: workforce.");

  click(app, "#workforce-sign-out");
  state_of(app, "workforce-state", "Signed out.");
  EXPECT_EQ(api.requests("signout").size(), 1u);

  // Neither token ever appears in the page.
  std::string page = app.eval("return document.body.innerText;").get<std::string>();
  for (const std::string& secret : {access_token("1"), access_token("2"), std::string(43, 'a'), std::string(43, 'b')})
    EXPECT_EQ(page.find(secret), std::string::npos);
  EXPECT_NE(page.find("Signed out."), std::string::npos);
}

TEST(WebClientSignIn, NativeSignInThroughTheBrowserRefreshAndSignOut) {
  const char* provider = std::getenv("RILO_PROVIDER_DIR");
  if (!keyring_session() || !provider) GTEST_SKIP() << "needs the test identity provider (ctest e2e_WebClientSignIn)";
  testing::TempDir certs;
  auto [cert, key] = testing::TestCertificate::make().write_to(certs.path());
  ChildProcess server({"node", std::string(provider) + "/server.mjs", "--cert", cert, "--key", key, "--tenant",
                       "rilo-tenant", "--client", "rilo-desktop-test"},
                      {}, false);
  auto ready = server.next_line(30s);
  ASSERT_TRUE(ready && ready->rfind("READY ", 0) == 0) << "the identity provider did not start";
  std::string authority = "https://localhost:" + ready->substr(6) + "/rilo-tenant";

  AppOptions options = client_options();
  options.settings = {"SIGN_IN_HOST=localhost", "EXTRA_CA_FILE=" + cert};
  DesktopApp app(options);
  // The system browser is a stand-in that notes the address it is given.
  std::string opened = app.home() / "opened.txt";
  ASSERT_TRUE(run_command({"mkdir", "-p", app.home() / "data/applications", app.home() / "config"}));
  testing::write_file(app.home() / "data/applications/stand-in-browser.desktop",
                      "[Desktop Entry]\nType=Application\nName=Stand-in browser\nExec=sh -c 'echo \"$1\" >> " + opened +
                          "' sh %u\nMimeType=x-scheme-handler/https;\n");
  testing::write_file(app.home() / "config/mimeapps.list",
                      "[Default Applications]\nx-scheme-handler/https=stand-in-browser.desktop\n");
  wait_client(app);
  activate(app);

  type_into(app, "#native-authority", authority);
  type_into(app, "#native-client", "rilo-desktop-test");
  type_into(app, "#native-scope", "openid api.rilo.read");
  click(app, "#native-sign-in");
  state_of(app, "native-state", "Finish signing in in your browser");
  std::string url;
  for (int i = 0; i < 200 && url.empty(); ++i) {
    url = testing::read_file(opened);
    if (url.empty()) std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(url.empty()) << "the browser was not asked to open anything";
  url.erase(url.find_last_not_of('\n') + 1);
  // The person's part in the browser, played by the provider tests' browser.
  ChildProcess browser({"node", std::string(provider) + "/browser.mjs", url}, {{"NODE_EXTRA_CA_CERTS", cert}}, false);
  auto reached = browser.next_line(30s);
  EXPECT_EQ(browser.wait_exit(30s), 0);
  ASSERT_TRUE(reached) << "the browser said nothing";
  EXPECT_EQ(parse_json(*reached).value().value("status", 0), 200) << *reached;
  std::string signed_in = state_of(app, "native-state", "Signed in, expires at ");
  EXPECT_NE(signed_in.find(" Account "), std::string::npos) << signed_in;

  // A silent refresh keeps the sign-in.
  app.eval("document.getElementById('native-state').textContent = ''; return null;");
  click(app, "#native-refresh");
  state_of(app, "native-state", "Signed in, expires at ");
  click(app, "#native-sign-out");
  state_of(app, "native-state", "Signed out.");

  // The configuration is remembered by the page.
  std::size_t mark = app.mark();
  app.eval("location.reload(); return null;");
  app.wait_for([](const Json& l) { return l.contains("page_loaded") && l["page_loaded"] == "main"; }, 30s, mark);
  wait_page(app, "document.documentElement.dataset.ready === 'true'", true);
  EXPECT_EQ(app.eval("return document.getElementById('native-authority').value;"), authority);
  EXPECT_EQ(app.eval("return document.getElementById('native-scope').value;"), "openid api.rilo.read");
}

// A member's sealed workspace of several MiB, saved and loaded back with the
// panel's buttons: the text comes back whole, through the bridge, in the
// real window.
TEST(WebClientSignIn, AMemberWorkspaceOfSeveralMiBSavesAndLoadsBack) {
  if (!keyring_session()) GTEST_SKIP() << "needs a Secret Service session (ctest e2e_WebClientSignIn)";
  DesktopApp app(client_options());
  wait_client(app);
  activate(app);
  show_panel(app, "workspace");
  app.eval(
      "const which = document.getElementById('workspace-which');"
      "which.value = 'member'; which.dispatchEvent(new Event('change')); return null;");
  type_into(app, "#workspace-scope", "member-e2e");

  // A pasted document of 4 MiB: a record a line, with quotes, escaped line
  // breaks and characters of 2 to 4 bytes.
  app.eval(
      "const items = []; let size = 0;"
      "for (let i = 0; size < 4 * 1024 * 1024 - 512; ++i) {"
      "  const item = JSON.stringify({ id: i, title: `Review ${i} – Zoë's \"draft\"`,"
      "                                body: 'line one\\nline two €😀' });"
      "  items.push(item); size += new TextEncoder().encode(item).length + 2;"
      "}"
      "const text = `{\"schemaVersion\":1,\"tenantId\":\"tenant-e2e\",\"items\":[\n${items.join(',\\n')}\n]}`;"
      "window.savedWorkspace = text;"
      "const area = document.getElementById('workspace-text');"
      "area.value = text; area.dispatchEvent(new Event('input')); return null;");
  click(app, "#workspace-save");
  state_of(app, "workspace-result", "Saved the member workspace member-e2e.");

  app.eval(
      "const area = document.getElementById('workspace-text');"
      "area.value = '{}'; area.dispatchEvent(new Event('input')); return null;");
  click(app, "#workspace-load");
  state_of(app, "workspace-result", "Loaded the member workspace member-e2e.");
  EXPECT_EQ(app.eval("return document.getElementById('workspace-text').value === window.savedWorkspace;"), true);
  EXPECT_EQ(app.eval("return window.savedWorkspace.length > 3 * 1024 * 1024;"), true);
  EXPECT_EQ(text_of(app, "workspace-size").rfind("4.0 MiB of the 15.0 MiB local storage limit.", 0), 0u)
      << text_of(app, "workspace-size");

  // The same document as a web app stores it, compact: one line, which the
  // text box would take minutes to lay out. Loaded, its start is shown,
  // read-only, and Save still stores all of it; reformatted, it can be
  // edited.
  app.eval(
      "window.compactWorkspace = JSON.stringify(JSON.parse(window.savedWorkspace));"
      "await window.__RILO__.invoke('save_workspace', { data: window.compactWorkspace, scope: 'member-e2e' });"
      "return null;");
  click(app, "#workspace-load");
  state_of(app, "workspace-result", "Loaded the member workspace member-e2e.");
  EXPECT_EQ(app.eval("const area = document.getElementById('workspace-text');"
                     "return [area.readOnly, area.value.length <= 4001, window.compactWorkspace.startsWith("
                     "area.value.slice(0, -1))];"),
            Json::array({true, true, true}));
  EXPECT_NE(text_of(app, "workspace-size").find("Shown in part"), std::string::npos) << text_of(app, "workspace-size");
  click(app, "#workspace-save");
  state_of(app, "workspace-result", "Saved the member workspace member-e2e.");
  EXPECT_EQ(app.eval("return (await window.__RILO__.invoke('load_workspace', { scope: 'member-e2e' })) === "
                     "window.compactWorkspace;"),
            true);
  click(app, "#workspace-reformat");
  state_of(app, "workspace-result", "Reformatted the document, a member a line.");
  EXPECT_EQ(app.eval("const area = document.getElementById('workspace-text');"
                     "return [area.readOnly, area.value === JSON.stringify(JSON.parse(window.compactWorkspace), null, "
                     "2), document.getElementById('workspace-reformat').hidden, document.activeElement === area];"),
            Json::array({false, true, true, true}));

  // Pasted over the whole document, the compact text is held the same way.
  EXPECT_EQ(app.eval("const area = document.getElementById('workspace-text'); area.select();"
                     "const data = new DataTransfer(); data.setData('text/plain', window.compactWorkspace);"
                     "area.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, cancelable: true }));"
                     "return [area.readOnly, area.value.length <= 4001];"),
            Json::array({true, true}));
  // A second paste into the box, which shows only part of it, changes nothing.
  app.eval(
      "const area = document.getElementById('workspace-text');"
      "const data = new DataTransfer(); data.setData('text/plain', window.compactWorkspace);"
      "area.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, cancelable: true })); return null;");
  click(app, "#workspace-save");
  state_of(app, "workspace-result", "Saved the member workspace member-e2e.");
  EXPECT_EQ(app.eval("return (await window.__RILO__.invoke('load_workspace', { scope: 'member-e2e' })) === "
                     "window.compactWorkspace;"),
            true);
}

// ---- Updates (with the self-update tests) -------------------------------------------

// The Updates panel used by hand in an installed version: check, download
// with progress, install, restart into the next version.
TEST(SelfUpdate, TheWebClientsUpdatesPanelInstallsAndRestartsIntoTheNextVersion) {
  UpdateScene scene(testing::binary_path("rilo-desktop-e2e-webclient"), testing::binary_path("rilo-desktop-e2e-next"));
  DesktopApp app(scene.app_options());
  wait_client(app);
  activate(app);
  show_panel(app, "updates");
  click(app, "#update-check");
  state_of(app, "update-state", "Rilo " + scene.b + " is available (this is " + scene.a);

  click(app, "#update-download");
  state_of(app, "update-result", "The update is downloaded and its signature checked.");
  std::string progress = text_of(app, "update-progress-text");
  EXPECT_NE(progress.find("(100 %) · downloaded and verified"), std::string::npos) << progress;
  click(app, "#update-install");
  state_of(app, "update-result", "The update is installed. Restart to use it.");
  EXPECT_EQ(std::filesystem::read_symlink(scene.root() + "/current"), "versions/" + scene.b);

  // The next version is the test client's program: it answers through e2e.call.
  std::size_t before_restart = app.mark();
  click(app, "#update-restart");
  app.wait_for([](const Json& l) { return l.contains("exiting"); }, 30s, before_restart);
  app.wait_for([](const Json& l) { return l.contains("page_loaded") && l["page_loaded"] == "main"; }, 60s,
               before_restart);
  EXPECT_EQ(wait_page(app, "window.e2eReady === true", true), true);
  EXPECT_EQ(app.call("app|version"), (Json{{"ok", scene.b}}));
}

}  // namespace
}  // namespace rilo::e2e
