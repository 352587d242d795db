#pragma once
// The headless host: a real main-thread loop without windows on screen. It
// runs the whole application (setup step included) for tests and for the
// rilo-headless driver. Dialogs are answered from scripted queues, the
// browser is recorded, and both clocks are virtual (frozen until advanced).
// The host's own commands are "app|version", "process|restart" (printed as
// {"restart": program}, then the run ends) and those of the program's host
// hooks (the updater's), under the same call policy as the desktop host's.
//
// run() owns the calling thread as the main thread until the application
// exits. Every other method may be called from any thread.

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "common/json.hpp"
#include "platform/app.hpp"
#include "platform/host_base.hpp"
#include "platform/window_map.hpp"

namespace rilo::platform::headless {

// Writes one JSON object per line; thread-safe.
class LineOutput {
 public:
  explicit LineOutput(std::FILE* out) : out_(out) {}
  void write(const Json& value);

 private:
  std::mutex mutex_;
  std::FILE* out_;
};

class VirtualClock final : public Clock {
 public:
  VirtualClock();
  std::int64_t wall_ns() const override { return wall_base_ + offset_ns_.load(); }
  std::int64_t monotonic_ns() const override { return mono_base_ + offset_ns_.load(); }
  void advance_ms(std::int64_t ms) { offset_ns_ += ms * 1000000; }

 private:
  std::int64_t wall_base_;
  std::int64_t mono_base_;
  std::atomic<std::int64_t> offset_ns_{0};
};

class HeadlessWindow final : public Window {
 public:
  explicit HeadlessWindow(std::string label) : label_(std::move(label)) {}
  const std::string& label() const override { return label_; }
  std::optional<WindowEvidence> read_evidence() override;
  void hide_standard_buttons() override { buttons_hidden_ = true; }
  bool buttons_hidden() const { return buttons_hidden_; }
  void set_minimized(bool minimized) { minimized_ = minimized; }

 private:
  std::string label_;
  std::atomic<bool> buttons_hidden_{false};
  std::atomic<bool> minimized_{false};
};

struct PanelAnswer {
  std::optional<std::string> path;   // nullopt: cancelled
  std::optional<std::string> error;  // the panel failed with this text
};

struct HeadlessOptions {
  std::string home;  // root of the cache, data and Downloads folders; empty: the user's own
  LineOutput* output = nullptr;
};

class HeadlessHost final : public HostBase, private DesktopServices {
 public:
  HeadlessHost(AppDefinition definition, HeadlessOptions options);
  ~HeadlessHost() override;

  // Runs the setup step, then the loop, on this thread. Returns the exit
  // code; on a failed setup prints {"setup_error": ...} and returns 1.
  int run();

  // ---- Driver input (any thread) ----
  void invoke(Json id, std::string command, Json args, std::map<std::string, Bytes, std::less<>> binary,
              std::string window_label);
  void request_exit_without_code();
  void menu_quit();
  void page_load(PageLoadEvent event, std::string label);
  void window_event(WindowEventKind kind, std::string label);
  void advance_ms(std::int64_t ms) { clock_.advance_ms(ms); }
  void expiry_tick();
  void queue_panel_answer(PanelAnswer answer);
  void queue_confirm_answer(bool open);
  // Blocks until every call in flight has been answered.
  void wait_idle();
  bool exited() const { return ended(); }

  // ---- App ----
  void emit(const std::string& event, Json payload) override;
  bool run_on_main_thread(std::move_only_function<void()> f) override;
  bool is_main_thread() const override { return std::this_thread::get_id() == main_thread_; }
  std::shared_ptr<Window> window(std::string_view label) const override;
  Result<std::shared_ptr<Window>> create_window(WindowSpec spec) override;
  void exit(int code) override;
  void restart() override;
  DesktopServices& desktop() override { return *this; }
  const Clock& clock() const override { return clock_; }
  TaskPool& tasks() override { return tasks_; }
  void register_expiry_turn(std::function<void()> turn) override;

 private:
  // ---- DesktopServices (main thread) ----
  Result<std::optional<std::string>> save_panel(const SavePanelRequest& request) override;
  Result<bool> confirm_link(const std::string& display) override;
  Result<void> open_in_browser(const std::string& url) override;

  void post(std::move_only_function<void()> f);
  // Runs queued main-thread work until an answer of the wanted kind arrives.
  template <class T>
  T wait_for_answer(std::deque<T>& queue);
  bool run_one_locked(std::unique_lock<std::mutex>& lock);
  // A host command ("area|action") under the call policy: refused, or run
  // by HostBase::run_host_command. False for a program's command name and
  // for a host command this host does not have.
  bool answer_host_command(const std::string& window_label, Invocation& invocation);
  void end_run(int code) override;
  void write(const Json& value);

  HeadlessOptions options_;
  VirtualClock clock_;
  std::thread::id main_thread_;

  WindowMap<HeadlessWindow> windows_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::move_only_function<void()>> queue_;
  std::deque<PanelAnswer> panel_answers_;
  std::deque<bool> confirm_answers_;
  std::vector<std::function<void()>> expiry_turns_;
  std::size_t in_flight_ = 0;
  std::condition_variable idle_;
  bool running_ = false;
  int exit_code_ = 0;

  // Declared last: destroyed first, so tasks never outlive the host.
  TaskPool tasks_;
};

}  // namespace rilo::platform::headless
