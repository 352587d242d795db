#include "window_visibility/visibility.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/config.hpp"
#include "support/fake_app.hpp"
#include "support/testing.hpp"
#include "window_visibility/gate.hpp"

namespace rilo {
namespace {

using namespace core;
using namespace window_visibility;

using namespace std::chrono_literals;
using platform::WindowEvidence;

class FakeWindow final : public platform::Window {
 public:
  explicit FakeWindow(std::string label) : label_(std::move(label)) {}
  const std::string& label() const override { return label_; }
  std::optional<WindowEvidence> read_evidence() override { return evidence; }
  void hide_standard_buttons() override {}
  std::optional<WindowEvidence> evidence;

 private:
  std::string label_;
};

using testing::FakeApp;

CommandOutcome call_from(FakeApp& app, std::shared_ptr<FakeWindow> window) {
  platform::Invocation invocation;
  invocation.command = "native_window_visibility";
  invocation.window = std::move(window);
  CallContext call(app, invocation);
  return native_window_visibility(call);
}

const Json kUnavailable = "Window evidence unavailable.";

TEST(MainWindowGate, PassesOnlyTheExactLabelMain) {
  struct Case {
    std::string label;
    bool passes;
  } cases[] = {{"main", true}, {"Main", false},      {"main ", false}, {" main", false}, {"provider-consent-0", false},
               {"", false},    {"mainwindow", false}};
  for (const auto& c : cases) {
    auto window = std::make_shared<FakeWindow>(c.label);
    EXPECT_EQ(passes_main_window_gate(*window), c.passes) << c.label;
  }
}

TEST(WindowVisibility, ReadsTheWindowOnTheMainThreadIntoTheRecord) {
  FakeApp app;
  auto main = std::make_shared<FakeWindow>("main");
  main->evidence = WindowEvidence{true, false, true, false, true, false, true};
  auto outcome = call_from(app, main);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(to_json_text(*outcome),
            R"({"supported":true,"windowAttached":true,"viewHiddenAncestor":false,"windowVisible":true,)"
            R"("minimized":false,"keyWindow":true,"appHidden":false,"occlusionVisible":true})");
  // Each field is the reading itself, never derived from another.
  main->evidence = WindowEvidence{false, true, false, true, false, true, false};
  EXPECT_EQ(to_json_text(*call_from(app, main)),
            R"({"supported":true,"windowAttached":false,"viewHiddenAncestor":true,"windowVisible":false,)"
            R"("minimized":true,"keyWindow":false,"appHidden":true,"occlusionVisible":false})");
}

TEST(WindowVisibility, EveryFailureIsTheSameMessage) {
  auto main = std::make_shared<FakeWindow>("main");
  main->evidence = WindowEvidence{};
  {
    // Not the main window: refused without touching the main thread.
    FakeApp app;
    auto popup = std::make_shared<FakeWindow>("provider-consent-0");
    popup->evidence = WindowEvidence{};
    EXPECT_EQ(call_from(app, popup), CommandOutcome(std::unexpected(kUnavailable)));
    EXPECT_EQ(app.dispatches, 0);
  }
  {
    FakeApp app;
    app.refuse_main_thread = true;
    EXPECT_EQ(call_from(app, main), CommandOutcome(std::unexpected(kUnavailable)));
  }
  {
    // The native window is gone.
    FakeApp app;
    auto gone = std::make_shared<FakeWindow>("main");
    EXPECT_EQ(call_from(app, gone), CommandOutcome(std::unexpected(kUnavailable)));
  }
}

TEST(WindowVisibility, GivesUpAfterTwoSecondsAndDropsTheLateAnswer) {
  FakeApp app;
  app.hold_main_thread = true;
  auto main = std::make_shared<FakeWindow>("main");
  main->evidence = WindowEvidence{};
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(call_from(app, main), CommandOutcome(std::unexpected(kUnavailable)));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1900ms);
  // The main thread gets to it late: the answer goes nowhere, nothing breaks.
  ASSERT_EQ(app.held.size(), 1u);
  std::thread([&] { app.held[0](); }).join();
}

TEST(WindowVisibility, ThroughTheHeadlessDriver) {
  testing::TempDir home;
  testing::HeadlessProcess driver({"--home", home.path()});
  driver.send(Json{{"id", 1}, {"cmd", "native_window_visibility"}});
  Json main = driver.answer(1);
  EXPECT_EQ(to_json_text(main["ok"]),
            R"({"supported":true,"windowAttached":true,"viewHiddenAncestor":false,"windowVisible":true,)"
            R"("minimized":false,"keyWindow":true,"appHidden":false,"occlusionVisible":true})");
  driver.send(Json{{"id", 2}, {"cmd", "native_window_visibility"}, {"window", "provider-consent-3"}});
  EXPECT_EQ(driver.answer(2)["err"], kUnavailable);
}

}  // namespace
}  // namespace rilo
