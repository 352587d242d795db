#pragma once
// The desktop host: the program's windows on GTK 3 with WebKitGTK web views.
//
// - App content is served from the embedded asset table under the secure
//   custom scheme "rilo://localhost/", with the content-security policy on
//   every HTML response.
// - Commands arrive as POST requests to "ipc://localhost/<command>" (wire
//   format in platform/ipc.hpp). Each is checked against the access policy
//   before anything else: only the main window, showing the app origin, may
//   call the granted commands. The host's own commands are named
//   "<group>|<command>" ("window|minimize", "event|listen").
// - Events go to the app-origin web views that listen for them, through a
//   small bridge script injected before the page's own scripts
//   (window.__RILO__ with invoke, listen and unlisten).
// - Quitting: an exit request without a code (the application's "quit"
//   action asked from outside, or the last window gone) goes through the
//   program's exit-request hook; Ctrl+Q, SIGTERM and SIGINT end the program
//   at once with the exit event only.
//
// run() owns the calling thread as the main thread. Every GTK and WebKit
// call happens there; App methods that may be called from any thread post
// to it.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/app.hpp"
#include "platform/host_base.hpp"
#include "platform/ipc.hpp"
#include "platform/web_host.hpp"
#include "platform/window_map.hpp"

namespace rilo::platform::gtk {

class GtkHost;
class GtkHostWindow;

// What a test build watches. Every call is made on the main thread.
class GtkHostObserver {
 public:
  virtual ~GtkHostObserver() = default;
  virtual void ready(GtkHost& host) { (void)host; }
  virtual void window_created(const std::string& label) { (void)label; }
  virtual void page_loaded(const std::string& label, const std::string& uri) { (void)label, (void)uri; }
  virtual void window_destroyed(const std::string& label) { (void)label; }
  virtual void event_delivered(const std::string& event, const Json& payload, std::size_t web_views) {
    (void)event, (void)payload, (void)web_views;
  }
  virtual void call_refused(const std::string& label, const std::string& command) { (void)label, (void)command; }
  // A main-frame load that the window's own page did not start, cancelled.
  virtual void navigation_refused(const std::string& label, const std::string& uri) { (void)label, (void)uri; }
  virtual void exiting(int code) { (void)code; }
  // A context menu asked for on a page: the names of the items shown
  // ("cut", "copy", "paste", "select-all", "spelling-guess"); empty when no
  // menu is shown.
  virtual void context_menu(const std::string& label, const Json& items) { (void)label, (void)items; }
};

// A host command of a test build: runs on the main thread and answers the
// invocation.
using ExtraCommand = std::function<void(GtkHost&, Invocation&)>;

struct GtkHostOptions {
  GtkHostObserver* observer = nullptr;
  // Test builds only: more host commands, granted to the main window on app
  // pages like the host's own.
  std::map<std::string, ExtraCommand, std::less<>> extra_commands;
  // Test builds only: (host, PEM file) certificates trusted for https pages.
  std::vector<std::pair<std::string, std::string>> trusted_certificates;
  // Test builds only: web console messages go to standard output.
  bool console_to_stdout = false;
  // Developer builds only: the web inspector is enabled, and the console
  // messages of app pages are printed on standard error (console_line).
  bool developer_tools = false;
  // Developer builds only: the loopback development server
  // ("http://127.0.0.1:<port>") that serves the app pages in place of the
  // asset table; its pages are the application's own under the same access
  // policy. Empty: the asset table's origin.
  std::string development_server;
};

class GtkHost final : public HostBase, private DesktopServices {
 public:
  GtkHost(AppDefinition definition, GtkHostOptions options = {});
  ~GtkHost() override;
  GtkHost(const GtkHost&) = delete;
  GtkHost& operator=(const GtkHost&) = delete;

  // Runs the application on this thread until it ends; returns the exit
  // code. argv[0] is kept for restarting; nothing else is read.
  int run(int argc, char** argv);

  // ---- App ----
  // The origin of the application's own pages ("rilo://localhost", or the
  // development server's).
  const std::string& app_origin() const { return app_origin_; }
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

  // ---- Main thread ----
  std::shared_ptr<GtkHostWindow> host_window(std::string_view label) const;
  std::vector<std::string> window_labels() const;
  // The exit request that the desktop shell makes ("quit" action).
  void request_exit_without_code();
  // Ctrl+Q, SIGTERM, SIGINT: the exit event, then the end.
  void menu_quit();

 private:
  friend class GtkHostWindow;

  // ---- DesktopServices (main thread) ----
  Result<std::optional<std::string>> save_panel(const SavePanelRequest& request) override;
  Result<bool> confirm_link(const std::string& display) override;
  Result<void> open_in_browser(const std::string& url) override;

  void startup();
  void activate();
  void register_schemes();
  void serve_app_content(WebKitURISchemeRequest* request);
  void serve_ipc(WebKitURISchemeRequest* request);
  void serve_program_scheme(const SchemeHandler& handler, WebKitURISchemeRequest* request);
  // A test build's commands, then the host's own; false when the name is
  // none of them.
  bool answer_host_command(const std::shared_ptr<GtkHostWindow>& caller, Invocation& invocation);
  void finish_ipc(WebKitURISchemeRequest* request, ipc::Answer answer) const;

  void deliver_event(const std::string& event, const Json& payload);
  void deliver_pending(GtkHostWindow& window, const std::string& event);

  // Window life (main thread, from GtkHostWindow's signals).
  void window_event(GtkHostWindow& window, WindowEventKind kind);
  void page_load(GtkHostWindow& window, PageLoadEvent event);
  void window_gone(GtkHostWindow& window);

  void end_run(int code) override;
  void flush_main_context();
  GtkWindow* dialog_parent() const;

  GtkHostOptions options_;
  std::string app_origin_;
  SystemClock clock_;
  std::thread::id main_thread_;
  std::string program_path_;

  GtkApplication* application_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  WebKitUserContentManager* popup_content_ = nullptr;

  WindowMap<GtkHostWindow> windows_;

  // Events that no web view listened to yet; handed to the first listener.
  PendingEvents pending_events_;

  bool activated_ = false;
  int exit_code_ = 0;
  bool restart_requested_ = false;
  // The program the restart starts; empty: the running one.
  std::string restart_program_;

  TaskPool tasks_;
  // One thread that dispatches the program's commands in the order they
  // arrive and runs the synchronous ones. Declared last: destroyed first, so
  // no command outlives the host.
  TaskPool command_lane_{1};
};

}  // namespace rilo::platform::gtk
