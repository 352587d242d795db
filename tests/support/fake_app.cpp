/*
 * Plays a host in memory for tests. A thread of its own acts as the main thread and runs queued
 * work in order, while windows, exits, events and links are only recorded and dialogs take their
 * answers from queues the test fills. One mutex guards the work queue, the windows and the
 * records.
 */
#include "support/fake_app.hpp"

#include "updater/host.hpp"

namespace rilo::testing {

FakeApp::FakeApp(core::Config config, std::string home)
    : config_(std::make_shared<const core::Config>(std::move(config))),
      info_(core::host_info(*config_)),
      home_(std::move(home)) {
  // The state list holds shared_ptr<void>, which cannot take a pointer to const, hence the cast.
  manage(std::const_pointer_cast<core::Config>(config_));
  // As the assembly does: the updater registration fills it at setup.
  manage(std::make_shared<updater::UpdaterState>());
  main_ = std::thread([this] {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stopping_ || !main_queue_.empty(); });
      // An empty queue at this point means stopping, so work accepted before the stop still runs.
      if (main_queue_.empty()) return;
      auto f = std::move(main_queue_.front());
      main_queue_.pop_front();
      // The step runs unlocked because it may call back into this object, and the mutex is not
      // recursive.
      lock.unlock();
      f();
      // Destroys the step's captures before the lock is taken again, as their destructors may call
      // back too.
      f = nullptr;
      lock.lock();
    }
  });
  // Nothing can be queued before the constructor returns, so no step sees the id unset.
  main_id_ = main_.get_id();
}

FakeApp::~FakeApp() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  main_.join();
}

std::shared_ptr<platform::headless::HeadlessWindow> FakeApp::add_window(const std::string& label) {
  std::lock_guard lock(mutex_);
  auto w = std::make_shared<platform::headless::HeadlessWindow>(label);
  // A second window with the same label replaces the first here.
  windows_[label] = w;
  return w;
}

void FakeApp::remove_window(const std::string& label) {
  std::lock_guard lock(mutex_);
  windows_.erase(label);
}

std::vector<std::pair<std::string, Json>> FakeApp::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<int> FakeApp::exit_codes() const {
  std::lock_guard lock(mutex_);
  return exits_;
}

std::vector<std::string> FakeApp::opened_urls() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

std::shared_ptr<void> FakeApp::state_by_type(std::type_index type) const {
  // The first entry of a type wins, so a later manage() of a type registered in the constructor is
  // not found.
  for (const auto& [t, v] : states_)
    if (t == type) return v;
  return nullptr;
}

void FakeApp::emit(const std::string& event, Json payload) {
  std::lock_guard lock(mutex_);
  events_.emplace_back(event, std::move(payload));
}

bool FakeApp::run_on_main_thread(std::move_only_function<void()> f) {
  // Counts refused and held offers too.
  ++dispatches;
  std::lock_guard lock(mutex_);
  if (refuse_main_thread || stopping_) return false;
  if (hold_main_thread) {
    // Held work is reported as accepted but runs only if the test runs it.
    held.push_back(std::move(f));
    return true;
  }
  main_queue_.push_back(std::move(f));
  wake_.notify_all();
  return true;
}

std::shared_ptr<platform::Window> FakeApp::window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

Result<std::shared_ptr<platform::Window>> FakeApp::create_window(platform::WindowSpec spec) {
  // add_window() locks the mutex itself, so the lock below must come after it.
  auto w = add_window(spec.label);
  std::lock_guard lock(mutex_);
  created_specs.push_back(std::move(spec));
  return std::shared_ptr<platform::Window>(w);
}

void FakeApp::exit(int code) {
  std::lock_guard lock(mutex_);
  exits_.push_back(code);
}

Result<std::string> FakeApp::cache_dir() const { return home_ + "/cache/" + info_.identifier; }
Result<std::string> FakeApp::data_dir() const { return home_ + "/data/" + info_.identifier; }
Result<std::string> FakeApp::downloads_dir() const { return home_ + "/Downloads"; }

Result<std::optional<std::string>> FakeApp::save_panel(const platform::SavePanelRequest& request) {
  std::lock_guard lock(mutex_);
  // The request is recorded even when no answer is scripted and the call fails.
  panel_requests.push_back(request);
  if (panel_answers.empty()) return fail("no scripted save panel answer");
  auto a = std::move(panel_answers.front());
  panel_answers.pop_front();
  return a;
}

Result<bool> FakeApp::confirm_link(const std::string& display) {
  std::lock_guard lock(mutex_);
  confirm_requests.push_back(display);
  if (confirm_answers.empty()) return fail("no scripted confirmation answer");
  auto a = std::move(confirm_answers.front());
  confirm_answers.pop_front();
  return a;
}

Result<void> FakeApp::open_in_browser(const std::string& url) {
  std::lock_guard lock(mutex_);
  opened_.push_back(url);
  return {};
}

}  // namespace rilo::testing
