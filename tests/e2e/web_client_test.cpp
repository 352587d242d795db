// End-to-end: the shipped web client (web/) in the real desktop program,
// used as a person uses it: the pointer clicks its buttons (xdotool), the
// real file chooser and save panel take typed paths, the session bus asks
// the program to quit.

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <thread>

#include "common/crypto.hpp"
#include "e2e/support/desktop_process.hpp"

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
Json wait_page(DesktopApp& app, const std::string& expression, const Json& wanted, std::chrono::milliseconds timeout = 30s) {
  Json value;
  for (auto end = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < end;) {
    value = app.eval("return " + expression + ";");
    if (value == wanted) return value;
    std::this_thread::sleep_for(50ms);
  }
  return value;
}

std::string text_of(DesktopApp& app, const std::string& id) {
  Json text = app.eval("return document.getElementById(" + js(id) + ").textContent;");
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
  Json box = app.eval("const e = document.querySelector(" + js(selector) +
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

// Picks a file in the page's file input through the real file chooser.
void pick_file(DesktopApp& app, const std::string& path) {
  std::uint64_t main = app.xid();
  click(app, "#copy-file");
  ASSERT_TRUE(wait_for_active_window_other_than(main)) << "no file chooser appeared";
  xdotool({"key", "--clearmodifiers", "ctrl+l"});
  xdotool({"type", "--delay", "5", path});
  std::this_thread::sleep_for(300ms);
  xdotool({"key", "Return"});
  ASSERT_EQ(wait_page(app, "!document.getElementById('copy-save').disabled", true), true) << "the file was not taken";
}

// Types the destination into the real save panel and accepts it.
void answer_save_panel(DesktopApp& app, const std::string& path) {
  auto panel = wait_for_active_window_other_than(app.xid());
  ASSERT_TRUE(panel) << "no save panel appeared";
  EXPECT_EQ(run_command({"xdotool", "getwindowname", std::to_string(*panel)}), "Save original\n");
  xdotool({"key", "--clearmodifiers", "ctrl+a"});
  xdotool({"type", "--delay", "5", path});
  std::this_thread::sleep_for(300ms);
  xdotool({"key", "Return"});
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

  // Pressed and moved, the title bar moves the window.
  std::this_thread::sleep_for(300ms);
  auto start = window_position(xid);
  xdotool({"mousemove", "--window", xid, std::to_string(x), std::to_string(y), "mousedown", "1"});
  for (int step = 0; step < 8; ++step) {
    xdotool({"mousemove_relative", "--", "10", "6"});
    std::this_thread::sleep_for(40ms);
  }
  xdotool({"mouseup", "1"});
  std::pair<int, int> moved = start;
  for (int i = 0; i < 40 && moved == start; ++i) {
    std::this_thread::sleep_for(50ms);
    moved = window_position(xid);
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
  if (wait_page(app, "document.getElementById('copy-progress').value >= 20", true) == true) {
    std::string shots = std::string(RILO_BINARY_DIR) + "/web-client-screenshots";
    run_command({"mkdir", "-p", shots});
    screenshot(app, shots + "/files-saving-light.png");
  }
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

TEST(WebClient, QuitAsksWhileASaveIsOpenAndQuitsWhenConfirmed) {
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

  activate_quit_action();
  ASSERT_EQ(wait_page(app, "document.getElementById('quit-dialog').open", true), true) << "no question was asked";
  std::string items = text_of(app, "quit-items");
  EXPECT_EQ(items.rfind("big.raw (original, ", 0), 0u) << items;
  // Keep working: the question goes, the save goes on.
  click(app, "#quit-stay");
  EXPECT_EQ(wait_page(app, "document.getElementById('quit-dialog').open", false), false);
  EXPECT_EQ(app.process().wait_exit(300ms), -1);

  activate_quit_action();
  ASSERT_EQ(wait_page(app, "document.getElementById('quit-dialog').open", true), true);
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

}  // namespace
}  // namespace rilo::e2e
