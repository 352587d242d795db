#pragma once
// One window of the desktop host: a GtkWindow holding one WebKitWebView.
// The label is immutable and readable from any thread; everything else is
// main-thread only. The object outlives its widgets: after the window is
// destroyed the native reads answer "gone".

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "platform/app.hpp"

namespace rilo::platform::gtk {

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

  // Events the page listens to, by event name: the listener ids.
  bool listens(const std::string& event) const;
  void add_listener(const std::string& event, std::uint64_t id) { listeners_[event].insert(id); }
  void remove_listener(const std::string& event, std::uint64_t id);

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
  static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self);
  static void on_ready_to_show(WebKitWebView*, gpointer self);
  static void on_close_request(WebKitWebView*, gpointer self);

  CommandOutcome set_size(const Json& args, bool minimum);
  Json monitor_json() const;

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

  std::map<std::string, std::set<std::uint64_t>> listeners_;
};

}  // namespace rilo::platform::gtk
