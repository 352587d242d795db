/*
 * Runs a command handler to its answer inside a test, without a real desktop. A test first
 * registers states and windows and scripts the panel answers, then uses call(), which builds an
 * invocation, passes this object to the command table as the App and returns what the responder
 * received. Afterwards the recorded panels and events can be inspected.
 */
#pragma once
// An in-process App for calling command handlers directly: the calling
// thread counts as the main thread, main-thread work runs at once, the save
// panel answers from a script, and emitted events are recorded. Folders live
// under a test directory. For logic tests beside the rilo-headless ones.

#include <deque>
#include <mutex>
#include <typeindex>

#include "main/commands.hpp"
#include "main/config.hpp"
#include "platform/app.hpp"

namespace rilo::testing {

class TestWindow final : public platform::Window {
 public:
  explicit TestWindow(std::string label) : label_(std::move(label)) {}
  const std::string& label() const override { return label_; }
  // No evidence is available for this window, which differs from a failed read only as far as the
  // caller tells them apart.
  std::optional<platform::WindowEvidence> read_evidence() override { return std::nullopt; }
  void hide_standard_buttons() override {}

 private:
  std::string label_;
};

// Time stands still until a test assigns the fields. The two clocks are independent, so moving one
// leaves the other where it was.
class ManualClock final : public platform::Clock {
 public:
  std::int64_t wall_ns() const override { return wall_; }
  std::int64_t monotonic_ns() const override { return mono_; }
  std::int64_t wall_ = 1'700'000'000'000'000'000;
  std::int64_t mono_ = 1'000'000'000'000;
};

class TestApp final : public platform::App, private platform::DesktopServices {
 public:
  explicit TestApp(std::string home) : home_(std::move(home)), config_(Config::from_build_settings()) {}

  // The key is exactly T, so a lookup by a base or derived type finds nothing. If a type is added
  // twice, the first value wins.
  template <class T>
  void add_state(std::shared_ptr<T> value) {
    states_.emplace_back(std::type_index(typeid(T)), std::move(value));
  }
  // These windows are for lookup by label; call() makes its own window and does not add it here.
  void add_window(const std::string& label) { windows_.push_back(std::make_shared<TestWindow>(label)); }

  // Runs one command handler as the dispatcher would, from the given window.
  CommandOutcome call(const CommandHandler& handler, Json args, const std::string& window_label = "main") {
    platform::Invocation invocation;
    invocation.args = std::move(args);
    invocation.window = std::make_shared<TestWindow>(window_label);
    // The responder writes into this local, so a handler has to answer before run() returns.
    CommandOutcome outcome;
    invocation.responder = platform::Responder([&](CommandOutcome o) { outcome = std::move(o); });
    CommandTable::run(*this, std::move(invocation), handler);
    return outcome;
  }

  // Answers are used up in order, one per panel; an error in the queue becomes the panel's result.
  std::deque<Result<std::optional<std::string>>> panel_answers;
  std::vector<platform::SavePanelRequest> panels_shown;
  std::vector<std::pair<std::string, Json>> events;
  bool main_thread_available = true;
  std::optional<std::string> downloads_error;
  ManualClock clock_;

  const Config& config() const override { return config_; }
  std::shared_ptr<void> state_by_type(std::type_index type) const override {
    for (const auto& [t, v] : states_)
      if (t == type) return v;
    return nullptr;
  }
  void emit(const std::string& event, Json payload) override {
    // Events may come from pool threads. Tests read the vector without this lock, so they should
    // wait until no task can still emit.
    std::lock_guard lock(mutex_);
    events.emplace_back(event, std::move(payload));
  }
  bool run_on_main_thread(std::move_only_function<void()> f) override {
    // The work is dropped without being run, and false tells the caller so.
    if (!main_thread_available) return false;
    f();
    return true;
  }
  bool is_main_thread() const override { return true; }
  std::shared_ptr<platform::Window> window(std::string_view label) const override {
    for (const auto& w : windows_)
      if (w->label() == label) return w;
    return nullptr;
  }
  Result<std::shared_ptr<platform::Window>> create_window(platform::WindowSpec) override {
    return fail("not supported here");
  }
  void exit(int) override {}
  void restart() override {}
  Result<std::string> cache_dir() const override { return home_ + "/cache"; }
  Result<std::string> data_dir() const override { return home_ + "/data"; }
  Result<std::string> downloads_dir() const override {
    if (downloads_error) return fail(*downloads_error);
    return home_ + "/Downloads";
  }
  platform::DesktopServices& desktop() override { return *this; }
  const platform::Clock& clock() const override { return clock_; }
  TaskPool& tasks() override { return tasks_; }

 private:
  Result<std::optional<std::string>> save_panel(const platform::SavePanelRequest& request) override {
    panels_shown.push_back(request);
    // With no answer scripted the panel succeeds without a path.
    if (panel_answers.empty()) return std::optional<std::string>();
    auto answer = std::move(panel_answers.front());
    panel_answers.pop_front();
    return answer;
  }
  Result<bool> confirm_link(const std::string&) override { return false; }
  Result<void> open_in_browser(const std::string&) override { return {}; }

  std::string home_;
  Config config_;
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> states_;
  std::vector<std::shared_ptr<platform::Window>> windows_;
  std::mutex mutex_;
  // Declared last so that the pool is destroyed before the states, windows and mutex its tasks may
  // use.
  TaskPool tasks_{2};
};

}  // namespace rilo::testing
