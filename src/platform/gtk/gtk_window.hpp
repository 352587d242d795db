#pragma once
// One window of the desktop host: a GtkWindow holding one WebKitWebView.
// The label is immutable and readable from any thread; everything else is
// main-thread only. The object outlives its widgets: after the window is
// destroyed the native reads answer "gone".
//
// The program's own windows (app content, not opened by a page) answer only
// to their own page:
//   - A script's close of the window (its page's window.close(), or a
//     popup's window.opener.close()) is ignored. They close through the
//     person's title bar and the host's granted window commands. Popups
//     still close themselves with window.close().
//   - Their main frame shows only what their own page navigated to. A page
//     in another window (a popup holding window.opener) can ask for a
//     navigation of it, and the engine does not tell a policy handler which
//     page asked, nor whether a navigation is for the main frame or a frame
//     inside it. So the window's page proves what it started: an isolated
//     script world in its top frame records the destination of every
//     "navigate" event of the Navigation API, which the engine fires for
//     navigations that the page (or a document of its origin) starts, never
//     for those another window's page starts. Each navigation action asks
//     that record (and goes on at once); the response of a main-frame load
//     is shown only when the record named the navigation it came from, and
//     is cancelled otherwise, before any of it is shown. Needing no proof:
//     the host's own load, reloads and moves through the window's own
//     history (no other page can ask for them), and loads of the app's own
//     content, whose scheme the Navigation API leaves out (they show nothing
//     of another site). An empty document (about:blank) is never loaded:
//     one asked for by another site's page would take that site's origin,
//     and no response follows that could be checked. Frames inside the page
//     navigate as before, except to about:blank. These windows keep no page
//     in the back/forward cache (see the constructor).
//
// Every window behaves like an application's, not a browser's:
//   - No context menu on the page itself; on editable fields and selected
//     text only the editing items (Cut, Copy, Paste, Select All, spelling
//     suggestions). A page may still handle "contextmenu" itself.
//   - No navigation by the engine's own inputs: the mouse's back and
//     forward buttons, swipes and Backspace do nothing to the history.
//   - Ctrl+plus, Ctrl+minus and Ctrl+0 set the page zoom as the granted
//     zoom command does, in steps from 0.5 to 3.
//   - In the program's own windows a dropped file or link never replaces
//     the page: the page gets its "drop" event and the engine loads nothing.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "common/glib_ptr.hpp"
#include "platform/app.hpp"
#include "platform/web_host.hpp"

namespace rilo::platform::gtk {

using UserScriptPtr = GPtr<WebKitUserScript, webkit_user_script_unref>;
using FeatureListPtr = GPtr<WebKitFeatureList, webkit_feature_list_unref>;

class GtkHost;

class GtkHostWindow final : public Window, public std::enable_shared_from_this<GtkHostWindow> {
 public:
  // Main thread. Builds the widgets; show() puts them on screen.
  GtkHostWindow(GtkHost& host, WindowSpec spec, WebKitWebContext* context, WebKitUserContentManager* content);
  ~GtkHostWindow() override;

  // Connects the signals and starts loading (or, for a popup, waits for the
  // engine to load it). Called once the window is registered with the host.
  void start();

  // ---- Window ----
  const std::string& label() const override { return spec_.label; }
  std::optional<WindowEvidence> read_evidence() override;
  void hide_standard_buttons() override;

  // ---- Main thread ----
  bool alive() const { return window_ != nullptr; }
  GtkWindow* gtk_window() const { return window_; }
  WebKitWebView* web_view() const { return view_; }
  // The page shown comes from the application's own origin.
  bool shows_app_content() const;
  void evaluate(const std::string& script);

  // The events the page listens to.
  EventListeners& listeners() { return listeners_; }
  bool listens(const std::string& event) const { return listeners_.listens(event); }

  // The host's window commands; nullopt when the name is not one of them.
  std::optional<CommandOutcome> window_command(const std::string& name, const Json& args);

 private:
  static gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer self);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer self);
  static void on_active_changed(GObject*, GParamSpec*, gpointer self);
  static gboolean on_map_event(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_unmap_event(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_visibility(GtkWidget*, GdkEventVisibility* event, gpointer self);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self);
  static gboolean on_button(GtkWidget*, GdkEventButton* event, gpointer self);
  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit,
                                  gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static void on_navigation_checked(GObject* view, GAsyncResult* result, gpointer check);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self);
  static void on_ready_to_show(WebKitWebView*, gpointer self);
  static void on_close_request(WebKitWebView*, gpointer self);

  CommandOutcome set_size(const Json& args, bool minimum);
  // The page zoom, from the granted zoom command and the zoom keys alike.
  void set_zoom(double level);
  Json monitor_json() const;

  // The program's own windows keep other pages from closing or navigating
  // them (see the top of this file).
  bool answers_only_its_page() const { return !spec_.opened_by && !spec_.external; }

  // Whether this window's page (or the host) started a navigation: unknown
  // until the page's record answers.
  using StartedHere = std::shared_ptr<std::optional<bool>>;
  // A navigation action, which goes on at once; the record is asked about
  // it meanwhile. A redirect continues the navigation noted last.
  void note_navigation(const std::string& uri, WebKitNavigationType type, bool redirect);
  void settled_navigation();
  // A main-frame response: FALSE lets the engine show it as it would,
  // TRUE when it was refused here or waits for the record's answer.
  gboolean decide_main_frame_response(WebKitResponsePolicyDecision* decision);
  void refuse_response(WebKitResponsePolicyDecision* decision, const std::string& address);

  GtkHost& host_;
  WindowSpec spec_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* header_ = nullptr;

  // What the display server last told about this window.
  bool mapped_ = false;
  GdkVisibilityState visibility_ = GDK_VISIBILITY_UNOBSCURED;
  GdkWindowState state_ = static_cast<GdkWindowState>(0);
  int width_ = 0;
  int height_ = 0;
  // The last button press in the web view, to start a window drag from.
  std::optional<GdkEventButton> last_press_;

  // Navigation actions by address (without fragment), newest last.
  std::deque<std::pair<std::string, StartedHere>> navigations_;
  // The address the host itself is loading into the main frame.
  std::optional<std::string> host_load_;
  // A main-frame response waiting for the record's answer.
  struct WaitingResponse {
    GObjectPtr<WebKitResponsePolicyDecision> decision;
    std::string address;
    StartedHere started_here;
  };
  std::optional<WaitingResponse> waiting_response_;

  EventListeners listeners_;
};

}  // namespace rilo::platform::gtk
