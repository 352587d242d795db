#pragma once
// An in-memory App for logic tests: records emitted events, runs main-thread
// work on a thread of its own, scripted dialogs. Beside the real hosts, not
// instead of them.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "core/config.hpp"
#include "platform/app.hpp"
#include "platform/headless/headless_host.hpp"

namespace rilo::testing {

class FakeApp : public platform::App, public platform::DesktopServices {
 public:
  explicit FakeApp(core::Config config = core::Config::from_build_settings(), std::string home = "");
  ~FakeApp() override;

  template <class T>
  void manage(std::shared_ptr<T> value) {
    states_.emplace_back(std::type_index(typeid(T)), std::move(value));
  }
  std::shared_ptr<platform::headless::HeadlessWindow> add_window(const std::string& label);
  void remove_window(const std::string& label);

  // What happened, for assertions.
  std::vector<std::pair<std::string, Json>> events() const;
  std::vector<int> exit_codes() const;
  std::vector<std::string> opened_urls() const;

  // Scripted dialog answers (consumed in order; a missing answer fails).
  std::deque<Result<std::optional<std::string>>> panel_answers;
  std::deque<Result<bool>> confirm_answers;
  platform::headless::VirtualClock virtual_clock;

  const platform::HostInfo& info() const override { return info_; }
  const core::Config& config() const { return *config_; }
  std::shared_ptr<void> state_by_type(std::type_index type) const override;
  void emit(const std::string& event, Json payload) override;
  bool run_on_main_thread(std::move_only_function<void()> f) override;
  bool is_main_thread() const override { return std::this_thread::get_id() == main_id_; }
  std::shared_ptr<platform::Window> window(std::string_view label) const override;
  Result<std::shared_ptr<platform::Window>> create_window(platform::WindowSpec spec) override;
  void exit(int code) override;
  void restart() override {}
  Result<std::string> cache_dir() const override;
  Result<std::string> data_dir() const override;
  Result<std::string> downloads_dir() const override;
  platform::DesktopServices& desktop() override { return *this; }
  const platform::Clock& clock() const override { return virtual_clock; }
  TaskPool& tasks() override { return pool_; }

  Result<std::optional<std::string>> save_panel(const platform::SavePanelRequest& request) override;
  Result<bool> confirm_link(const std::string& display) override;
  Result<void> open_in_browser(const std::string& url) override;

  std::vector<platform::WindowSpec> created_specs;
  std::vector<platform::SavePanelRequest> panel_requests;
  std::vector<std::string> confirm_requests;
  // Main-thread work: refused, or held (kept in `held`, for the test to run
  // late) instead of run; `dispatches` counts every offer.
  bool refuse_main_thread = false;
  bool hold_main_thread = false;
  std::vector<std::move_only_function<void()>> held;
  std::atomic<int> dispatches{0};

 private:
  std::shared_ptr<const core::Config> config_;
  platform::HostInfo info_;
  std::string home_;
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> states_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<platform::headless::HeadlessWindow>, std::less<>> windows_;
  std::vector<std::pair<std::string, Json>> events_;
  std::vector<int> exits_;
  std::vector<std::string> opened_;
  std::condition_variable wake_;
  std::deque<std::move_only_function<void()>> main_queue_;
  bool stopping_ = false;
  std::thread main_;
  std::thread::id main_id_;
  TaskPool pool_;
};

}  // namespace rilo::testing
