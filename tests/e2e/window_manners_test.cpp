// End-to-end: the main window behaves like an application's, not a
// browser's, under real input (xdotool) on the virtual display. One
// application serves every test of the suite.

#include <signal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <thread>

#include "common/crypto.hpp"
#include "e2e/support/desktop_process.hpp"

namespace rilo::e2e {
namespace {

std::string artifact(const std::string& name) { return std::string(RILO_BINARY_DIR) + "/" + name; }

nlohmann::json plain(const Json& value) { return nlohmann::json::parse(value.dump()); }

bool is_line(const Json& line, const char* key, const std::string& label) {
  return line.contains(key) && line[key] == label;
}

class Manners : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The icons made by the build, where an installed program finds its own.
    app_ = new DesktopApp(
        AppOptions{{{"XDG_DATA_DIRS", std::string(RILO_BINARY_DIR) + "/packaging:/usr/local/share:/usr/share"}}});
    app_->wait_ready();
    xid_ = app_->xid();
    // A known place on the screen, clear of the drag source.
    xdotool({"windowmove", "--sync", std::to_string(xid_), "0", "0"});
    // The window manager may still be starting up.
    for (int i = 0; i < 100 && !active_; ++i) {
      active_ = run_command({"xdotool", "windowactivate", "--sync", std::to_string(xid_)}, 5s).has_value();
      if (!active_) std::this_thread::sleep_for(100ms);
    }
  }
  // Every test gives the window real input: without focus none could pass.
  void SetUp() override { ASSERT_TRUE(active_) << "the main window could not be activated"; }
  static void TearDownTestSuite() {
    delete app_;
    app_ = nullptr;
  }

  DesktopApp& app() { return *app_; }
  std::string xid() const { return std::to_string(xid_); }

  // A right click at a point of the page; the items the menu showed.
  Json right_click(int x, int y) {
    std::size_t mark = app().mark();
    xdotool({"mousemove", "--window", xid(), std::to_string(x), std::to_string(y), "click", "3"});
    Json line = app().wait_for([](const Json& l) { return l.contains("context_menu"); }, 10s, mark);
    return line.is_object() ? line["context_menu"] == "main" ? line["items"] : Json("another window") : Json(nullptr);
  }

  // Where an element of the page is, in window coordinates.
  std::pair<int, int> centre_of(const std::string& selector) {
    Json box = app().eval("const r = document.querySelector(" + to_json_text(Json(selector)) +
                          ").getBoundingClientRect(); return [Math.round(r.x + r.width / 2), "
                          "Math.round(r.y + r.height / 2)];");
    return {box[0].get<int>(), box[1].get<int>()};
  }

  double zoom() {
    // The page's CSS width shrinks as the zoom grows.
    return app().eval("return window.outerWidth / window.innerWidth;").get<double>();
  }

  static inline DesktopApp* app_ = nullptr;
  static inline std::uint64_t xid_ = 0;
  static inline bool active_ = false;
};

TEST_F(Manners, TheWindowCarriesTheApplicationsNameClassAndIcon) {
  auto props = run_command({"xprop", "-id", xid(), "WM_CLASS", "_NET_WM_NAME", "_NET_WM_ICON"});
  ASSERT_TRUE(props);
  EXPECT_NE(props->find("WM_CLASS(STRING) = \"example.rilo.desktop\", \"example.rilo.desktop\""), std::string::npos)
      << *props;
  EXPECT_NE(props->find("_NET_WM_NAME(UTF8_STRING) = \"Rilo\""), std::string::npos) << *props;
  EXPECT_NE(props->find("_NET_WM_ICON(CARDINAL) = "), std::string::npos) << *props;
}

TEST_F(Manners, RightClickShowsNoMenuOnThePageAndOnlyEditingItemsOnTextAndFields) {
  std::string before = artifact("e2e-no-context-menu-before.png");
  std::string after = artifact("e2e-no-context-menu.png");
  // The page as it is after a plain click at the same place, fully painted.
  xdotool({"mousemove", "--window", xid(), "700", "200", "click", "1"});
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(screenshot_window(xid_, before));

  // The page itself: no menu at all, and nothing new on the screen.
  EXPECT_EQ(right_click(700, 200), Json::array());
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(screenshot_window(xid_, after));
  // Even the four-item editing menu covers about 0.9% of the window; the
  // page's own repaint after the click (focus, caret) stayed under 0.35%.
  EXPECT_NEAR(color_fraction(after, "#303030"), color_fraction(before, "#303030"), 0.006);

  // A text field: the editing items only.
  auto [fx, fy] = centre_of("#field");
  EXPECT_EQ(right_click(fx, fy), Json::array({"cut", "copy", "paste", "select-all"}));
  std::this_thread::sleep_for(300ms);
  std::string field = artifact("e2e-context-menu-field.png");
  ASSERT_TRUE(screenshot_window(xid_, field));
  // The menu is on the screen.
  EXPECT_LT(color_fraction(field, "#303030"), color_fraction(before, "#303030") - 0.005);
  xdotool({"key", "Escape"});

  // Text of the page selected with a double click: copying it.
  auto [hx, hy] = centre_of("h1");
  xdotool({"mousemove", "--window", xid(), std::to_string(hx), std::to_string(hy), "click", "--repeat", "2", "1"});
  ASSERT_EQ(app().eval("return getSelection().toString().trim();"), "Rilo");
  Json selected = right_click(hx, hy);
  EXPECT_EQ(selected, Json::array({"copy"})) << selected.dump();
  xdotool({"key", "Escape"});
  app().eval("getSelection().removeAllRanges(); return null;");
}

TEST_F(Manners, ZoomKeysGoThroughTheZoomCommandsPathWithinItsRange) {
  auto wait_zoom = [&](double expected) {
    for (int i = 0; i < 40 && std::fabs(zoom() - expected) > 0.02; ++i) std::this_thread::sleep_for(50ms);
    return zoom();
  };
  xdotool({"mousemove", "--window", xid(), "700", "200", "click", "1"});
  xdotool({"key", "--clearmodifiers", "ctrl+plus"});
  EXPECT_NEAR(wait_zoom(1.1), 1.1, 0.02);
  for (int i = 0; i < 12; ++i) xdotool({"key", "--clearmodifiers", "ctrl+minus"});
  EXPECT_NEAR(wait_zoom(0.5), 0.5, 0.02);
  xdotool({"key", "--clearmodifiers", "ctrl+0"});
  EXPECT_NEAR(wait_zoom(1.0), 1.0, 0.02);
  // The keys step on from what the page's command set.
  EXPECT_EQ(app().call("webview|set_webview_zoom", Json{{"value", 1.25}}), (Json{{"ok", nullptr}}));
  xdotool({"key", "--clearmodifiers", "ctrl+plus"});
  EXPECT_NEAR(wait_zoom(1.5), 1.5, 0.02);
  for (int i = 0; i < 12; ++i) xdotool({"key", "--clearmodifiers", "ctrl+plus"});
  EXPECT_NEAR(wait_zoom(3.0), 3.0, 0.03);
  xdotool({"key", "--clearmodifiers", "ctrl+0"});
  EXPECT_NEAR(wait_zoom(1.0), 1.0, 0.02);
}

TEST_F(Manners, BrowserInputsLeaveThePageAndAnOpenSaveAlone) {
  // History behind and ahead of the page, so that going back or forward
  // would show: index.html?a, ?b (shown), ?c.
  for (const char* step : {"a", "b", "c"}) {
    std::size_t mark = app().mark();
    app().eval(std::string("location.href = '/index.html?") + step + "'; return null;");
    app().wait_for([](const Json& l) { return is_line(l, "page_loaded", "main"); }, 30s, mark);
    app().wait_ready();
  }
  {
    std::size_t mark = app().mark();
    app().eval("history.back(); return null;");
    app().wait_for([](const Json& l) { return is_line(l, "page_loaded", "main"); }, 30s, mark);
    app().wait_ready();
  }
  ASSERT_EQ(app().eval("return location.search;"), "?b");

  // An open save of ten bytes, chosen in the real save panel.
  std::string folder = app().home() / "saved";
  ASSERT_TRUE(run_command({"mkdir", "-p", folder}));
  Bytes content = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  std::string begin =
      app().start_call("begin_original_save",
                       Json{{"name", "kept.bin"}, {"sha256", sha256_hex(content)}, {"byteLength", content.size()}});
  ASSERT_TRUE(wait_for_active_window_other_than(xid_)) << "no save panel appeared";
  xdotool({"key", "--clearmodifiers", "ctrl+a"});
  xdotool({"type", "--delay", "5", folder + "/kept.bin"});
  std::this_thread::sleep_for(300ms);
  xdotool({"key", "Return"});
  Json session = app().answer(begin);
  ASSERT_TRUE(session.contains("ok") && session["ok"].is_string()) << session.dump();

  app().eval("window.untouched = true; return null;");
  // The page has the focus, no field does.
  xdotool({"mousemove", "--window", xid(), "700", "200", "click", "1"});
  ASSERT_EQ(app().eval("return document.activeElement === document.body;"), true);

  struct Input {
    const char* what;
    std::vector<std::string> xdotool;
    const char* key;  // what the page sees of it; empty for mouse buttons
  };
  const Input inputs[] = {
      {"F5", {"key", "--clearmodifiers", "F5"}, "F5"},
      {"Ctrl+R", {"key", "--clearmodifiers", "ctrl+r"}, "r"},
      {"Ctrl+Shift+R", {"key", "--clearmodifiers", "ctrl+shift+r"}, "R"},
      {"Alt+Left", {"key", "--clearmodifiers", "alt+Left"}, "ArrowLeft"},
      {"Alt+Right", {"key", "--clearmodifiers", "alt+Right"}, "ArrowRight"},
      {"Backspace", {"key", "--clearmodifiers", "BackSpace"}, "Backspace"},
      {"Shift+Backspace", {"key", "--clearmodifiers", "shift+BackSpace"}, "Backspace"},
      {"mouse back button", {"mousemove", "--window", xid(), "700", "200", "click", "8"}, ""},
      {"mouse forward button", {"mousemove", "--window", xid(), "700", "200", "click", "9"}, ""},
      {"Ctrl+P", {"key", "--clearmodifiers", "ctrl+p"}, "p"},
      {"Ctrl+S", {"key", "--clearmodifiers", "ctrl+s"}, "s"},
      {"Ctrl+F", {"key", "--clearmodifiers", "ctrl+f"}, "f"},
  };
  for (const auto& input : inputs) {
    SCOPED_TRACE(input.what);
    std::size_t mark = app().mark();
    app().eval("e2e.keys.length = 0; e2e.presses.length = 0; return null;");
    xdotool(input.xdotool);
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(app().eval("return window.untouched === true && location.search;"), "?b");
    EXPECT_EQ(active_window(), xid_) << "another window took the focus";
    // Keys still reach the page as ordinary key presses.
    if (*input.key) {
      Json keys = app().eval("return e2e.keys;");
      EXPECT_NE(std::find(keys.begin(), keys.end(), Json(input.key)), keys.end()) << keys.dump();
    } else {
      // Nor does the page take the button for a click of another.
      EXPECT_EQ(app().eval("return e2e.presses;"), Json::array());
    }
    for (std::size_t i = mark; i < app().seen().size(); ++i) {
      const Json& line = app().seen()[i];
      EXPECT_FALSE(line.contains("page_loaded") || line.contains("navigation_refused")) << line.dump();
    }
  }

  // The session stayed open through all of it: it takes the bytes and saves.
  Json written = app().call("write_original_save", Json{{"sessionId", session["ok"]}, {"bytes", content}});
  EXPECT_EQ(written, (Json{{"ok", nullptr}}));
  EXPECT_EQ(app().call("finish_original_save", Json{{"sessionId", session["ok"]}}),
            (Json{{"ok", folder + "/kept.bin"}}));
}

TEST_F(Manners, ADroppedFileOrLinkReachesThePageAndTheWindowStaysOnIt) {
  std::string file = app().home() / "dropped report.txt";
  testing::write_file(file, "thirteen byte");
  struct Drop {
    const char* what;
    std::string offered;
    bool file;
    std::string uri;  // for a link: what the page finds under text/uri-list
  };
  const Drop drops[] = {
      {"a file", file, true, ""},
      {"a link", "https://127.0.0.1:9/elsewhere.html", false, "https://127.0.0.1:9/elsewhere.html"},
  };
  auto [ix, iy] = centre_of("#file-input");
  app().eval("window.untouched = true; return null;");
  std::string page = app().eval("return location.href;").get<std::string>();
  for (const auto& drop : drops) {
    SCOPED_TRACE(drop.what);
    ChildProcess source({testing::binary_path("rilo-e2e-drag-source"), drop.offered}, {}, false);
    auto source_xid = source.next_line(20s);
    ASSERT_TRUE(source_xid) << "the drag source did not show";
    xdotool({"windowmove", "--sync", *source_xid, "1600", "100"});
    std::size_t mark = app().mark();
    std::size_t before = app().eval("return e2e.drops.length;").get<std::size_t>();

    // Press on the source, move over the page in steps, release there.
    xdotool({"mousemove", "--window", *source_xid, "60", "40", "mousedown", "1"});
    for (int step = 1; step <= 10; ++step) {
      xdotool({"mousemove_relative", "--", "-20", "10"});
      std::this_thread::sleep_for(30ms);
    }
    xdotool({"mousemove", "--window", xid(), "700", "300"});
    std::this_thread::sleep_for(200ms);
    xdotool({"mousemove", "--window", xid(), "720", "310"});
    std::this_thread::sleep_for(300ms);
    xdotool({"mouseup", "1"});

    Json seen;
    for (int i = 0; i < 100; ++i) {
      seen = app().eval(R"(
        if (e2e.drops.length === )" +
                        std::to_string(before) + R"() return null;
        const d = e2e.drops[e2e.drops.length - 1];
        return d;)");
      if (!seen.is_null()) break;
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(seen.is_object()) << "the page got no drop event";
    if (drop.file) {
      // This WebKitGTK hands the page neither the File nor its address for
      // a file dragged in from another program (it hides file addresses);
      // where it does hand over the File, it must be the one dropped.
      if (!seen["files"].empty())
        EXPECT_EQ(plain(seen["files"]), plain(Json::array({Json{{"name", "dropped report.txt"}, {"size", 13}}})));
      else
        std::printf("note: the engine gave the page no File for the dropped file: %s\n", seen.dump().c_str());
    } else {
      EXPECT_EQ(seen["files"], Json::array());
      std::string uris = seen["uris"].get<std::string>();
      EXPECT_EQ(uris.substr(0, uris.find('\r')), drop.uri) << seen.dump();
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(app().eval("return window.untouched === true && location.href;"), page);
    for (std::size_t i = mark; i < app().seen().size(); ++i) {
      const Json& line = app().seen()[i];
      EXPECT_FALSE(line.contains("page_loaded") || line.contains("navigation_refused")) << line.dump();
    }
    source.signal(SIGTERM);
    source.wait_exit(5s);
  }

  // A file input takes the dropped file itself, so a page can take dropped
  // files that way.
  ChildProcess source({testing::binary_path("rilo-e2e-drag-source"), file}, {}, false);
  auto source_xid = source.next_line(20s);
  ASSERT_TRUE(source_xid) << "the drag source did not show";
  xdotool({"windowmove", "--sync", *source_xid, "1600", "300"});
  std::size_t mark = app().mark();
  xdotool({"mousemove", "--window", *source_xid, "60", "40", "mousedown", "1"});
  for (int step = 1; step <= 10; ++step) {
    xdotool({"mousemove_relative", "--", "-20", "-10"});
    std::this_thread::sleep_for(30ms);
  }
  xdotool({"mousemove", "--window", xid(), std::to_string(ix - 10), std::to_string(iy)});
  std::this_thread::sleep_for(200ms);
  for (int step = 1; step <= 4; ++step) {
    xdotool({"mousemove_relative", "--", "5", "0"});
    std::this_thread::sleep_for(100ms);
  }
  std::this_thread::sleep_for(300ms);
  xdotool({"mouseup", "1"});
  Json files;
  for (int i = 0; i < 100; ++i) {
    files = app().eval(
        "return Array.from(document.getElementById('file-input').files, (f) => ({ name: f.name, size: f.size }));");
    if (!files.empty()) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(plain(files), plain(Json::array({Json{{"name", "dropped report.txt"}, {"size", 13}}})));
  EXPECT_EQ(app().eval("return window.untouched === true && location.href;"), page);
  for (std::size_t i = mark; i < app().seen().size(); ++i)
    EXPECT_FALSE(app().seen()[i].contains("page_loaded")) << app().seen()[i].dump();
  source.signal(SIGTERM);
  source.wait_exit(5s);
}

}  // namespace
}  // namespace rilo::e2e
