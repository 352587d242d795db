#pragma once
// The host framework contract: what the program needs from the desktop host
// (windows, web views, the run loop, dialogs, folders, clocks) and nothing
// more. Two hosts implement it: the headless host for tests and automation,
// and the GTK + WebKitGTK desktop host. Logic never includes a host.
//
// Thread affinity is stated per call. "Main thread" is the host's run-loop
// thread; everything that touches native windows or dialogs runs there.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "common/bytes.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "common/task_pool.hpp"

namespace rilo::platform {

struct AssetTable;

// What the host itself needs to know of the program: its identity (the
// application identifier names the per-user folders and the single-instance
// name) and its version (answered to "app|version").
struct HostInfo {
  std::string identifier;
  std::string product_name;
  std::string version;
};

// Native readings of whether a window and its web view are really showing.
// Gathered in one go on the main thread.
struct WindowEvidence {
  bool window_attached = false;
  bool view_hidden_ancestor = false;
  bool window_visible = false;
  bool minimized = false;
  bool key_window = false;
  bool app_hidden = false;
  bool occlusion_visible = false;
};

class Window {
 public:
  virtual ~Window() = default;
  // Immutable; any thread.
  virtual const std::string& label() const = 0;
  // Main thread only. nullopt when the native window or web view is gone.
  virtual std::optional<WindowEvidence> read_evidence() = 0;
  // Main thread only. Hides the close, minimize and maximize buttons.
  virtual void hide_standard_buttons() = 0;
};

// Dialogs and the browser. Every call must be made on the main thread; the
// dialogs are modal and return when the user has decided.
struct SavePanelRequest {
  std::string title;
  std::string suggested_name;
};

class DesktopServices {
 public:
  virtual ~DesktopServices() = default;
  // The chosen path, nullopt when the user cancelled, or an error text.
  virtual Result<std::optional<std::string>> save_panel(const SavePanelRequest& request) = 0;
  // Asks "Open <display> in your browser?"; true only for "Open".
  virtual Result<bool> confirm_link(const std::string& display) = 0;
  // Hands the URL to the user's default browser.
  virtual Result<void> open_in_browser(const std::string& url) = 0;
};

// Wall time for expiries shown to people and servers, monotonic time for
// intervals. Both are virtual in the headless host.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::int64_t wall_ns() const = 0;  // since the Unix epoch
  virtual std::int64_t monotonic_ns() const = 0;
  std::int64_t wall_ms() const { return wall_ns() / 1000000; }
  std::int64_t monotonic_ms() const { return monotonic_ns() / 1000000; }
};

class SystemClock final : public Clock {
 public:
  std::int64_t wall_ns() const override;
  std::int64_t monotonic_ns() const override;
};

// A page's request to open a new window; the host keeps what it needs to
// relate the new web view to the page that asked.
struct NewWindowRequest {
  std::string url;
  std::shared_ptr<void> native;
};

class App;
// Returns the created window, or nullptr to refuse.
using NewWindowHandler = std::function<std::shared_ptr<Window>(App&, const NewWindowRequest&)>;
// true allows the navigation.
using NavigationHandler = std::function<bool(const std::string& url)>;

struct WindowSpec {
  std::string label;
  // "index.html" (or another asset path) for app content; a full URL for an
  // external page.
  std::string url;
  bool external = false;
  std::string title;
  int width = 800;
  int height = 600;
  std::optional<std::pair<int, int>> min_size;
  std::optional<std::uint32_t> background_rgb;
  bool title_hidden = false;
  std::optional<std::string> initialization_script;
  NavigationHandler on_navigation;
  NewWindowHandler on_new_window;
  // For popups: the request that opened it.
  std::optional<NewWindowRequest> opened_by;
};

class App {
 public:
  virtual ~App() = default;

  // Fixed for the life of the process; any thread.
  virtual const HostInfo& info() const = 0;

  // Shared state by type; nullptr when not registered. Any thread.
  template <class T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(state_by_type(std::type_index(typeid(T))));
  }
  virtual std::shared_ptr<void> state_by_type(std::type_index type) const = 0;

  // Queues the event to every app web view and returns at once. Any thread.
  virtual void emit(const std::string& event, Json payload) = 0;

  // Runs f later on the main thread; false when it cannot be dispatched.
  virtual bool run_on_main_thread(std::move_only_function<void()> f) = 0;
  virtual bool is_main_thread() const = 0;

  // Any thread for lookup; main thread for creation.
  virtual std::shared_ptr<Window> window(std::string_view label) const = 0;
  virtual Result<std::shared_ptr<Window>> create_window(WindowSpec spec) = 0;

  // Asks the host to end with this exit code (an exit request that carries a
  // code, so it is never held back). Any thread.
  virtual void exit(int code) = 0;
  // Restarts the application process. Any thread.
  virtual void restart() = 0;

  // Per-user folders joined with the application identifier (cache, data),
  // and the user's Downloads folder.
  virtual Result<std::string> cache_dir() const = 0;
  virtual Result<std::string> data_dir() const = 0;
  virtual Result<std::string> downloads_dir() const = 0;

  virtual DesktopServices& desktop() = 0;
  virtual const Clock& clock() const = 0;
  virtual TaskPool& tasks() = 0;

  // Periodic background work (idle save expiry) registers a turn here so
  // that a test host can run one turn on demand. Real hosts ignore it.
  virtual void register_expiry_turn(std::function<void()> turn) { (void)turn; }
};

// ---- What the program hands the host ------------------------------------

// The answer to one command call: success JSON or error JSON.
using CommandOutcome = Expected<Json, Json>;

// Answers a call exactly once. If it is dropped unanswered, it answers with
// a generic failure so the caller is never left waiting.
class Responder {
 public:
  Responder() = default;
  explicit Responder(std::move_only_function<void(CommandOutcome)> sink) : sink_(std::move(sink)) {}
  Responder(Responder&&) noexcept = default;
  Responder& operator=(Responder&& other) noexcept {
    if (this != &other) {
      abandon();
      sink_ = std::move(other.sink_);
    }
    return *this;
  }
  ~Responder() { abandon(); }

  void respond(CommandOutcome outcome) {
    if (!sink_) return;
    auto sink = std::move(sink_);
    sink_ = nullptr;
    sink(std::move(outcome));
  }
  bool answered() const { return !sink_; }
  // Lets go without answering: for the host, when the call was not the
  // program's to answer.
  void disarm() { sink_ = nullptr; }

 private:
  void abandon() {
    if (sink_) respond(std::unexpected(Json("Rilo could not complete the request.")));
  }
  std::move_only_function<void(CommandOutcome)> sink_;
};

struct Invocation {
  std::string command;
  Json args = Json::object();
  // Byte arguments that arrived as a binary body, by key.
  std::map<std::string, Bytes, std::less<>> binary_args;
  // The calling window; null when the calling web view has no window.
  std::shared_ptr<Window> window;
  Responder responder;
};

// Returns false when the command name is not the program's; the host then
// answers with its own unknown-command error.
using Dispatcher = std::function<bool(App&, Invocation&)>;

struct ExitRequest {
  std::optional<int> code;  // present when the program asked to exit
  bool prevented = false;
  void prevent_exit() { prevented = true; }
};

// The label of the application's main window: the only window that may call
// commands, and the one several commands check for again.
inline constexpr std::string_view kMainWindowLabel = "main";
inline bool is_main_window(std::string_view label) { return label == kMainWindowLabel; }

enum class PageLoadEvent { Started, Finished };
enum class WindowEventKind { Resized, Focused, Unfocused, CloseRequested, Destroyed };

struct SchemeResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  Bytes body;
};
using SchemeHandler = std::function<SchemeResponse(const std::string& uri)>;

// What the access policy says of one call, and which rule refused it.
enum class CallVerdict {
  Allowed,
  RefusedWindow,   // only the main window may call commands
  RefusedOrigin,   // only the application's own pages may call commands
  UnknownCommand,  // the caller may call commands, but none has this name
};

// Decides, before anything of a call is read, whether a web view may call a
// command: the caller's window label, whether the page is of the
// application's own origin, and the command name ("<group>|<command>" for
// the host's own commands). The window and the origin are judged before the
// name, so a page that may call nothing learns nothing of which names exist.
using CallPolicy =
    std::function<CallVerdict(std::string_view window_label, bool from_app_origin, std::string_view command)>;

// The application's own pages: the embedded asset table and the
// content-security policy that every HTML page of it is served with.
struct WebContent {
  const AssetTable* assets = nullptr;
  std::string content_security_policy;
};

// The program's part in the host's own commands: the services a host
// reaches through the program (the updater) and where a restart goes.
struct HostCommandHooks {
  // Offered every granted host command the host does not answer itself
  // ("updater|check" and the like) before the host calls it unknown; true
  // when it took the call (it then answers it, on any thread). Empty: the
  // host answers "updater|..." with "No update service is configured.".
  Dispatcher answer;
  // The program "process|restart" starts; nullopt (or empty): the running
  // one. Asked on the main thread when the restart is requested.
  std::function<std::optional<std::string>(const App&)> restart_program;
};

struct AppDefinition {
  HostInfo info;
  WebContent content;
  CallPolicy allow_call;
  Dispatcher dispatcher;
  HostCommandHooks host_commands;
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> states;
  std::map<std::string, SchemeHandler> schemes;
  std::function<void(App&, PageLoadEvent, const std::string& label)> on_page_load;
  std::function<void(App&, WindowEventKind, const std::string& label)> on_window_event;
  std::function<Result<void>(App&)> setup;
  std::function<void(App&, ExitRequest&)> on_exit_requested;
  std::function<void(App&)> on_exit;

  template <class T>
  void manage(std::shared_ptr<T> value) {
    states.emplace_back(std::type_index(typeid(T)), std::move(value));
  }
};

}  // namespace rilo::platform
