/*
 * Drives an application without a screen: main-thread work goes into one queue, and what a desktop
 * would show comes out as JSON lines. Other threads add tasks under mutex_, and run() takes them
 * one at a time. A call goes from invoke through the program's dispatcher or the host commands to
 * a responder that prints the answer and lowers in_flight_, which wait_idle watches. Dialogs serve
 * the same queue while they wait. Ending passes through the base class's finish to end_run, which
 * empties the queue before the loop stops.
 */
#include "platform/headless/headless_host.hpp"

#include <chrono>
#include <cstdlib>

#include "common/sys.hpp"
#include "platform/ipc.hpp"

namespace rilo::platform::headless {

void LineOutput::write(const Json& value) {
  // Held for the whole line, so that its pieces cannot mix with a line another thread writes
  // through this object.
  std::lock_guard lock(mutex_);
  // One complete line at a time, and nothing waits in a buffer once the
  // line is whole. A long line goes out in pieces as it is written, so
  // that the reader takes in its start while the rest is still being made.
  if (int fd = fileno(out_); fd >= 0) {
    // Text still in the stream's own buffer must go out first, because the writes below bypass it.
    std::fflush(out_);
    write_json_text(value, "\n", [fd](std::string_view piece) { (void)sys::write_all(fd, as_bytes(piece)); });
    return;
  }
  std::string text = to_json_text(value);
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), out_);
  std::fflush(out_);
}

VirtualClock::VirtualClock() {
  // The real clocks are read this once; afterwards both times move only by the shared offset, so
  // advance_ms(1500) puts each forward by 1,500,000,000 ns.
  SystemClock real;
  wall_base_ = real.wall_ns();
  mono_base_ = real.monotonic_ns();
}

std::optional<WindowEvidence> HeadlessWindow::read_evidence() {
  WindowEvidence e;
  e.window_attached = true;
  e.view_hidden_ancestor = false;
  e.window_visible = !minimized_;
  e.minimized = minimized_;
  e.key_window = !minimized_;
  e.app_hidden = false;
  e.occlusion_visible = !minimized_;
  return e;
}

// The base class is initialised first, so options.home is copied before options is moved from.
HeadlessHost::HeadlessHost(AppDefinition definition, HeadlessOptions options)
    : HostBase(std::move(definition), UserFolders{options.home}),
      options_(std::move(options)),
      main_thread_(std::this_thread::get_id()) {}

HeadlessHost::~HeadlessHost() = default;

void HeadlessHost::write(const Json& value) {
  if (options_.output) options_.output->write(value);
}

int HeadlessHost::run() {
  main_thread_ = std::this_thread::get_id();
  {
    std::lock_guard lock(mutex_);
    // Set before the setup step: a dialog opened there serves the queue and may end the run, and
    // setting it later would undo that.
    running_ = true;
  }
  if (definition().setup) {
    Result<void> setup = definition().setup(*this);
    if (!setup) {
      write(Json{{"setup_error", setup.error()}});
      std::lock_guard lock(mutex_);
      running_ = false;
      // Makes run_on_main_thread refuse work from here on. This path skips finish, so the
      // program's exit step does not run.
      mark_ended();
      exit_code_ = 1;
      return 1;
    }
  }
  std::unique_lock lock(mutex_);
  while (running_) {
    if (!run_one_locked(lock)) wake_.wait(lock, [&] { return !queue_.empty() || !running_; });
  }
  return exit_code_;
}

// Takes the lock held and returns with it held, but runs the task without it, so a task may post
// or open a dialog. The task leaves the queue first: a nested call goes on with the next one.
bool HeadlessHost::run_one_locked(std::unique_lock<std::mutex>& lock) {
  if (queue_.empty()) return false;
  auto task = std::move(queue_.front());
  queue_.pop_front();
  lock.unlock();
  try {
    task();
  } catch (...) {
    // A failing main-thread task must not take the loop down.
  }
  // Destroys what the task captured while the mutex is free; a destructor that posted work would
  // otherwise lock it twice.
  task = nullptr;
  lock.lock();
  return true;
}

void HeadlessHost::post(std::move_only_function<void()> f) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(f));
  }
  wake_.notify_all();
}

bool HeadlessHost::run_on_main_thread(std::move_only_function<void()> f) {
  {
    std::lock_guard lock(mutex_);
    // Tested under the lock that end_run holds from its last look at the queue until the run is
    // marked ended, so a task is either in time for that drain or refused.
    if (ended()) return false;
    queue_.push_back(std::move(f));
  }
  wake_.notify_all();
  return true;
}

void HeadlessHost::emit(const std::string& event, Json payload) {
  post([this, event, payload = std::move(payload)] { write(Json{{"event", event}, {"payload", payload}}); });
}

std::shared_ptr<Window> HeadlessHost::window(std::string_view label) const { return windows_.find(label); }

Result<std::shared_ptr<Window>> HeadlessHost::create_window(WindowSpec spec) {
  auto window = std::make_shared<HeadlessWindow>(spec.label);
  if (!windows_.add(spec.label, window)) return fail("a window labelled " + spec.label + " already exists");
  return std::shared_ptr<Window>(window);
}

void HeadlessHost::invoke(Json id, std::string command, Json args, std::map<std::string, Bytes, std::less<>> binary,
                          std::string window_label) {
  {
    std::lock_guard lock(mutex_);
    // Counted before the task is queued, so a wait_idle that follows invoke at once already sees
    // the call.
    ++in_flight_;
  }
  post([this, id = std::move(id), command = std::move(command), args = std::move(args), binary = std::move(binary),
        window_label = std::move(window_label)]() mutable {
    // A window other than "main" that the script names is a popup the page
    // opened.
    std::shared_ptr<Window> caller =
        is_main_window(window_label)
            ? windows_.find(window_label)
            : windows_.find_or_add(window_label, [&] { return std::make_shared<HeadlessWindow>(window_label); });
    Invocation invocation;
    invocation.command = command;
    invocation.args = std::move(args);
    invocation.binary_args = std::move(binary);
    invocation.window = std::move(caller);
    invocation.responder = Responder([this, id](CommandOutcome outcome) {
      // The answer moves into its line: a large result is never copied.
      Json line = Json::object();
      line["id"] = id;
      if (outcome)
        line["ok"] = std::move(*outcome);
      else
        line["err"] = std::move(outcome.error());
      // Printed before the count drops, so whoever wait_idle releases finds the answer already
      // written.
      write(line);
      {
        std::lock_guard lock(mutex_);
        --in_flight_;
      }
      idle_.notify_all();
    });
    bool handled = (definition().dispatcher && definition().dispatcher(*this, invocation)) ||
                   answer_host_command(window_label, invocation);
    if (!handled) {
      // Not one of the program's commands: the host's own answer.
      invocation.responder.disarm();
      write(Json{{"id", id}, {"unhandled", true}});
      {
        std::lock_guard lock(mutex_);
        --in_flight_;
      }
      idle_.notify_all();
    }
  });
}

void HeadlessHost::wait_idle() {
  std::unique_lock lock(mutex_);
  // The end of the run also releases the waiter, since calls still queued then are never answered.
  // Waiting on the main thread would block the loop that has to answer.
  idle_.wait(lock, [&] { return in_flight_ == 0 || ended(); });
}

void HeadlessHost::request_exit_without_code() {
  post([this] { request_exit(std::nullopt); });
}

void HeadlessHost::exit(int code) {
  post([this, code] { request_exit(code); });
}

bool HeadlessHost::answer_host_command(const std::string& window_label, Invocation& invocation) {
  const std::string& name = invocation.command;
  if (!is_host_command_name(name)) return false;
  // The same policy as the desktop host's, for a page of the app's origin.
  if (definition().allow_call) {
    CallVerdict verdict = definition().allow_call(window_label, true, name);
    if (verdict != CallVerdict::Allowed) {
      invocation.responder.respond(std::unexpected(Json(ipc::refusal_text(name, verdict))));
      return true;
    }
  }
  // With an empty caller there are no listeners and no window commands, so "event|listen" goes on
  // to the program's hook or ends as unhandled.
  return run_host_command(invocation, HostCaller{});
}

void HeadlessHost::restart() {
  // A test host cannot replace its own process: it prints the program a
  // restart would start and ends as a restart ends the current run.
  post([this] {
    if (ended()) return;
    std::optional<std::string> program;
    if (definition().host_commands.restart_program) program = definition().host_commands.restart_program(*this);
    if (!program) {
      auto running = sys::real_path("/proc/self/exe");
      if (running) program = *running;
    }
    write(Json{{"restart", program ? Json(*program) : Json(nullptr)}});
    finish(0);
  });
}

void HeadlessHost::menu_quit() {
  // Goes straight to finish, past the exit-request hook, so the program cannot hold it.
  post([this] { finish(0); });
}

void HeadlessHost::end_run(int code) {
  // Deliver what the exit step emitted before announcing the exit.
  std::unique_lock lock(mutex_);
  while (run_one_locked(lock)) {
  }
  mark_ended();
  exit_code_ = code;
  running_ = false;
  lock.unlock();
  write(Json{{"exit", code}});
  idle_.notify_all();
  wake_.notify_all();
}

void HeadlessHost::page_load(PageLoadEvent event, std::string label) {
  post([this, event, label = std::move(label)] {
    if (definition().on_page_load) definition().on_page_load(*this, event, label);
  });
}

void HeadlessHost::window_event(WindowEventKind kind, std::string label) {
  post([this, kind, label = std::move(label)] {
    // The window is out of windows_ before the program's handler runs, and the exit request comes
    // only after the handler.
    const bool last_window_gone = kind == WindowEventKind::Destroyed && windows_.remove(label);
    if (definition().on_window_event) definition().on_window_event(*this, kind, label);
    // The host ends the application on its own when the last window is gone.
    if (last_window_gone) request_exit(std::nullopt);
  });
}

void HeadlessHost::register_expiry_turn(std::function<void()> turn) {
  std::lock_guard lock(mutex_);
  expiry_turns_.push_back(std::move(turn));
}

void HeadlessHost::expiry_tick() {
  std::vector<std::function<void()>> turns;
  {
    std::lock_guard lock(mutex_);
    // Copied so that the turns run without the mutex: one may register another, which first runs
    // at the next tick.
    turns = expiry_turns_;
  }
  for (auto& turn : turns) turn();
}

void HeadlessHost::queue_panel_answer(PanelAnswer answer) {
  {
    std::lock_guard lock(mutex_);
    panel_answers_.push_back(std::move(answer));
  }
  wake_.notify_all();
}

void HeadlessHost::queue_confirm_answer(bool open) {
  {
    std::lock_guard lock(mutex_);
    confirm_answers_.push_back(open);
  }
  wake_.notify_all();
}

template <class T>
T HeadlessHost::wait_for_answer(std::deque<T>& answers) {
  // Like a modal dialog, keep serving the main thread while waiting.
  std::unique_lock lock(mutex_);
  // An answer already waiting is taken before any task runs. A task served here may open its own
  // dialog, whose inner wait then takes the earlier answer. Only an answer ends the loop.
  for (;;) {
    if (!answers.empty()) {
      T answer = std::move(answers.front());
      answers.pop_front();
      return answer;
    }
    if (!run_one_locked(lock)) wake_.wait(lock);
  }
}

Result<std::optional<std::string>> HeadlessHost::save_panel(const SavePanelRequest& request) {
  // Waiting runs queued main-thread tasks on the calling thread, which therefore has to be the
  // main one.
  if (!is_main_thread()) return fail("The save panel requires the desktop main thread.");
  write(Json{{"dialog", "save-panel"}, {"title", request.title}, {"name", request.suggested_name}});
  PanelAnswer answer = wait_for_answer(panel_answers_);
  if (answer.error) return fail(*answer.error);
  return answer.path;
}

Result<bool> HeadlessHost::confirm_link(const std::string& display) {
  if (!is_main_thread()) return fail("Link confirmation requires the desktop main thread.");
  write(Json{{"dialog", "confirm"}, {"display", display}});
  return wait_for_answer(confirm_answers_);
}

Result<void> HeadlessHost::open_in_browser(const std::string& url) {
  write(Json{{"browser", url}});
  return {};
}

}  // namespace rilo::platform::headless
