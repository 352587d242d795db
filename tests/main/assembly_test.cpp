/*
 * Runs the application's setup, popup and quit hooks against a FakeApp, which records the window
 * specs it is asked to create and the events emitted through it. The window callbacks under test
 * are taken from those recorded specs, so setup has to run before a test can reach the navigation
 * or new-window handler. The sandbox tests repeat the same calls under a sandbox identifier and
 * expect a different outcome. Popup numbering lives in a counter that outlasts a single call, and
 * exit handling depends on whether a window labelled "main" exists at that moment.
 */
#include "main/assembly.hpp"

#include <gtest/gtest.h>

#include "main/quit.hpp"
#include "support/fake_app.hpp"

namespace rilo {
namespace {

using namespace core;
using namespace main;
using namespace platform;

using testing::FakeApp;

// Starts from the build settings and goes through set_identifier, so whatever depends on the
// identifier is adjusted with it, such as the updater entry.
Config with_identifier(const std::string& id) {
  Config c = Config::from_build_settings();
  c.set_identifier(id);
  return c;
}

TEST(Setup, CreatesTheMainWindowWithItsPolicies) {
  FakeApp app;
  ASSERT_TRUE(setup_application(app).has_value());
  ASSERT_EQ(app.created_specs.size(), 1u);
  const auto& spec = app.created_specs[0];
  EXPECT_EQ(spec.label, "main");
  EXPECT_EQ(spec.url, "index.html");
  EXPECT_EQ(spec.title, "Rilo");
  EXPECT_TRUE(spec.title_hidden);
  EXPECT_EQ(spec.initialization_script, std::optional<std::string>("window.__RILO_WINDOW_CONTROLS__ = true;"));
  // The constant is checked by length as well, so a stray character or line break in it shows up:
  // "window." is 7 characters, the flag name 24 and " = true;" 8, which makes 39.
  EXPECT_EQ(std::string(kWindowControlsScript).size(), 39u);
  auto main = std::static_pointer_cast<platform::headless::HeadlessWindow>(app.window("main"));
  ASSERT_TRUE(main);
  EXPECT_TRUE(main->buttons_hidden());
}

TEST(Setup, SandboxBuildKeepsButtonsAndHasNoScript) {
  FakeApp app(with_identifier("example.rilo.desktop.sandbox"));
  ASSERT_TRUE(setup_application(app).has_value());
  ASSERT_EQ(app.created_specs.size(), 1u);
  EXPECT_FALSE(app.created_specs[0].initialization_script.has_value());
  auto main = std::static_pointer_cast<platform::headless::HeadlessWindow>(app.window("main"));
  EXPECT_FALSE(main->buttons_hidden());
  // The callback answers whether the page may load. In a sandbox build an ordinary https address
  // is refused and the local development origin is let through.
  EXPECT_FALSE(app.created_specs[0].on_navigation("https://rilo.example/"));
  EXPECT_TRUE(app.created_specs[0].on_navigation("http://127.0.0.1:1470/"));
}

TEST(Setup, NoConfiguredOrAutoCreatedMainWindowCreatesNothing) {
  Config c = Config::from_build_settings();
  // The built-in main window has auto_create off, which is what makes setup create it. Turning it
  // on, or removing the window entry as below, leaves setup with nothing to do, and both still
  // count as success.
  c.windows[0].auto_create = true;
  FakeApp app(c);
  EXPECT_TRUE(setup_application(app).has_value());
  EXPECT_TRUE(app.created_specs.empty());
  Config none = Config::from_build_settings();
  none.windows.clear();
  FakeApp app2(none);
  EXPECT_TRUE(setup_application(app2).has_value());
  EXPECT_TRUE(app2.created_specs.empty());
}

TEST(Popups, NumberedHttpsOnlyAndTheCounterSkipsRefusals) {
  FakeApp app;
  ASSERT_TRUE(setup_application(app).has_value());
  // The handler is copied out because opening a popup adds to created_specs, which could move the
  // element that holds it.
  auto handler = app.created_specs[0].on_new_window;
  auto open = [&](const std::string& url) { return handler(app, platform::NewWindowRequest{url, nullptr}); };
  auto first = open("https://consent.example/authorize");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->label(), "provider-consent-0");
  // Plain http and any user part before the host are refused with a null window. None of the three
  // refusals uses up a number, so the next accepted popup is 1 and not 4.
  EXPECT_EQ(open("http://consent.example/"), nullptr);
  EXPECT_EQ(open("https://user:pw@consent.example/"), nullptr);
  EXPECT_EQ(open("https://user@consent.example/"), nullptr);
  auto second = open("https://consent.example/next");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->label(), "provider-consent-1");
  const auto& spec = app.created_specs.back();
  EXPECT_EQ(spec.title, "Connect your account");
  EXPECT_EQ(std::make_pair(spec.width, spec.height), std::make_pair(600, 760));
  EXPECT_TRUE(spec.external);
  EXPECT_FALSE(spec.initialization_script.has_value());
}

TEST(Popups, SandboxRefusesEveryNewWindow) {
  FakeApp app(with_identifier("example.rilo.desktop.sandbox"));
  std::atomic<std::uint64_t> counter{0};
  EXPECT_EQ(open_popup(app, true, counter, {"https://consent.example/", nullptr}), nullptr);
  EXPECT_EQ(counter.load(), 0u);
}

TEST(Quit, ExitRequestsWithoutCodeAreHeldWhileMainExists) {
  FakeApp app;
  app.add_window("main");
  // Two requests in a row are both held and emit one event each, so the page is told again if the
  // user repeats the request.
  for (int i = 0; i < 2; ++i) {
    platform::ExitRequest request;
    on_exit_requested(app, request);
    EXPECT_TRUE(request.prevented);
  }
  auto events = app.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "rilo:quit-requested");
  EXPECT_EQ(events[0].second, Json(nullptr));

  // A code of 0 is still a code. What decides is whether one is present, not its value.
  platform::ExitRequest with_code{0};
  on_exit_requested(app, with_code);
  EXPECT_FALSE(with_code.prevented);

  // With the main window gone there is no page left to answer, so the exit goes through and the
  // event count stays at 2.
  app.remove_window("main");
  platform::ExitRequest last_window_gone;
  on_exit_requested(app, last_window_gone);
  EXPECT_FALSE(last_window_gone.prevented);
  EXPECT_EQ(app.events().size(), 2u);
}

TEST(Quit, SandboxNeverHoldsAnExit) {
  FakeApp app(with_identifier("example.rilo.desktop.sandbox"));
  app.add_window("main");
  platform::ExitRequest request;
  on_exit_requested(app, request);
  EXPECT_FALSE(request.prevented);
  EXPECT_TRUE(app.events().empty());
}

TEST(Quit, ResizeAndFocusKeepTheMainButtonsHidden) {
  FakeApp app;
  auto main = app.add_window("main");
  on_window_event(app, platform::WindowEventKind::Unfocused, "main");
  // The fake window starts with its buttons showing. This check proves that losing focus hides
  // nothing, so the next one can credit the change to Focused alone.
  EXPECT_FALSE(main->buttons_hidden());
  on_window_event(app, platform::WindowEventKind::Focused, "main");
  EXPECT_TRUE(main->buttons_hidden());
  auto popup = app.add_window("provider-consent-0");
  on_window_event(app, platform::WindowEventKind::Resized, "provider-consent-0");
  EXPECT_FALSE(popup->buttons_hidden());
}

}  // namespace
}  // namespace rilo
