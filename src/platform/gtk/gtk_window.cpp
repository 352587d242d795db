#include "platform/gtk/gtk_window.hpp"

#include <gdk/gdkkeysyms.h>

#include "platform/gtk/gtk_host.hpp"
#include "platform/ipc.hpp"

namespace rilo::platform::gtk {
namespace {

// Keeps the window object alive for as long as its widget exists, so that
// signals delivered while GTK tears the widgets down find it.
constexpr const char* kSelfKey = "rilo-host-window";

GdkRGBA rgba_of(std::uint32_t rgb) {
  return GdkRGBA{((rgb >> 16) & 0xff) / 255.0, ((rgb >> 8) & 0xff) / 255.0, (rgb & 0xff) / 255.0, 1.0};
}

std::unexpected<Json> window_error(const std::string& text) { return std::unexpected(Json(text)); }

std::optional<int> positive_int(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_number()) return std::nullopt;
  double v = it->get<double>();
  if (!(v >= 1 && v <= 100000)) return std::nullopt;
  return static_cast<int>(v);
}

}  // namespace

GtkHostWindow::GtkHostWindow(GtkHost& host, WindowSpec spec, WebKitWebContext* context,
                             WebKitUserContentManager* content)
    : host_(host), spec_(std::move(spec)) {
  WebKitSettings* settings = webkit_settings_new();
  // Page-opened windows reach the new-window handler only when allowed here.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  if (host_.options_.console_to_stdout) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);

  if (spec_.opened_by && spec_.opened_by->native) {
    // A popup shares the engine process with the page that opened it, so
    // that the opener relationship holds.
    auto* opener = static_cast<WebKitWebView*>(spec_.opened_by->native.get());
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", opener, "settings", settings,
                                         "user-content-manager", content, nullptr));
  } else {
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings,
                                         "user-content-manager", content, nullptr));
  }
  g_object_unref(settings);

  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, spec_.title.c_str());
  gtk_window_set_default_size(window_, spec_.width, spec_.height);
  if (spec_.min_size) gtk_widget_set_size_request(GTK_WIDGET(view_), spec_.min_size->first, spec_.min_size->second);
  if (spec_.background_rgb) {
    GdkRGBA color = rgba_of(*spec_.background_rgb);
    webkit_web_view_set_background_color(view_, &color);
    GtkCssProvider* css = gtk_css_provider_new();
    char rule[96];
    std::snprintf(rule, sizeof rule, "window, .titlebar { background-color: #%06x; }", *spec_.background_rgb & 0xffffff);
    gtk_css_provider_load_from_data(css, rule, -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window_)), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
  }
  if (spec_.title_hidden) {
    // A client-side title bar without title text; the web client draws its
    // own controls under it once the standard buttons are hidden.
    header_ = gtk_header_bar_new();
    // The window takes its title from the bar's; the empty custom title
    // keeps the text off the bar.
    gtk_header_bar_set_title(GTK_HEADER_BAR(header_), spec_.title.c_str());
    gtk_header_bar_set_custom_title(GTK_HEADER_BAR(header_), gtk_label_new(""));
    gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(header_), TRUE);
    gtk_widget_show_all(header_);
    gtk_window_set_titlebar(window_, header_);
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));
  gtk_widget_add_events(GTK_WIDGET(window_), GDK_VISIBILITY_NOTIFY_MASK | GDK_STRUCTURE_MASK);
}

GtkHostWindow::~GtkHostWindow() = default;

void GtkHostWindow::start() {
  g_object_set_data_full(G_OBJECT(window_), kSelfKey, new std::shared_ptr<GtkHostWindow>(shared_from_this()),
                         [](gpointer p) { delete static_cast<std::shared_ptr<GtkHostWindow>*>(p); });

  GtkWidget* w = GTK_WIDGET(window_);
  g_signal_connect(w, "key-press-event", G_CALLBACK(on_key_press), this);
  g_signal_connect(w, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(w, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(w, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(w, "notify::is-active", G_CALLBACK(on_active_changed), this);
  g_signal_connect(w, "map-event", G_CALLBACK(on_map_event), this);
  g_signal_connect(w, "unmap-event", G_CALLBACK(on_unmap_event), this);
  g_signal_connect(w, "visibility-notify-event", G_CALLBACK(on_visibility), this);
  g_signal_connect(w, "window-state-event", G_CALLBACK(on_window_state), this);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(on_button_press), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view_, "close", G_CALLBACK(on_close_request), this);

  if (host_.application_) gtk_window_set_application(window_, host_.application_);

  if (spec_.opened_by) {
    // The engine loads the popup's page itself and asks to show it.
    g_signal_connect(view_, "ready-to-show", G_CALLBACK(on_ready_to_show), this);
    return;
  }
  std::string uri = spec_.external ? spec_.url : std::string(ipc::kAppOrigin) + "/" + spec_.url;
  if (!spec_.external && !spec_.url.empty() && spec_.url.front() == '/') uri = std::string(ipc::kAppOrigin) + spec_.url;
  webkit_web_view_load_uri(view_, uri.c_str());
  // Shown once the code that created the window has finished with it (the
  // setup step hides the standard buttons first), so that the inner size is
  // the one asked for.
  host_.run_on_main_thread([self = shared_from_this()] {
    if (self->window_) gtk_window_present(self->window_);
  });
}

bool GtkHostWindow::shows_app_content() const {
  if (!view_) return false;
  const char* uri = webkit_web_view_get_uri(view_);
  return ipc::from_app_origin(ipc::kAppOrigin, uri ? uri : "");
}

void GtkHostWindow::evaluate(const std::string& script) {
  if (!view_) return;
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

bool GtkHostWindow::listens(const std::string& event) const {
  auto it = listeners_.find(event);
  return it != listeners_.end() && !it->second.empty();
}

void GtkHostWindow::remove_listener(const std::string& event, std::uint64_t id) {
  auto it = listeners_.find(event);
  if (it == listeners_.end()) return;
  it->second.erase(id);
  if (it->second.empty()) listeners_.erase(it);
}

// Linux has no application-wide "hidden" state (an application cannot be
// hidden as a whole apart from its windows), so appHidden is always false.
// The other readings come straight from GTK and the display server:
//   windowAttached       the web view's toplevel is this very window
//   viewHiddenAncestor   the web view or one of its ancestors is not visible
//   windowVisible        the window is mapped on screen (false when minimized
//                        or withdrawn, true when merely covered)
//   minimized            the window manager reports the window iconified
//   keyWindow            the window has the keyboard focus (is active)
//   occlusionVisible     the display server has not reported the window as
//                        fully covered, and it is mapped
std::optional<WindowEvidence> GtkHostWindow::read_evidence() {
  if (!host_.is_main_thread() || !window_ || !view_) return std::nullopt;
  GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window_));
  if (!native) return std::nullopt;
  WindowEvidence e;
  e.window_attached = gtk_widget_get_toplevel(GTK_WIDGET(view_)) == GTK_WIDGET(window_);
  e.view_hidden_ancestor = !gtk_widget_is_visible(GTK_WIDGET(view_));
  e.window_visible = mapped_;
  e.minimized = (gdk_window_get_state(native) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  e.key_window = gtk_window_is_active(window_);
  e.app_hidden = false;
  e.occlusion_visible = mapped_ && visibility_ != GDK_VISIBILITY_FULLY_OBSCURED;
  return e;
}

void GtkHostWindow::hide_standard_buttons() {
  if (!host_.is_main_thread() || !header_) return;
  gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(header_), FALSE);
  // Without buttons or title the bar has nothing to show: the page fills the
  // window and draws its own controls.
  gtk_widget_hide(header_);
}

std::optional<CommandOutcome> GtkHostWindow::window_command(const std::string& name, const Json& args) {
  if (!window_) return CommandOutcome(window_error("The window is gone."));
  GtkWidget* w = GTK_WIDGET(window_);
  if (name == "window|close") {
    gtk_window_close(window_);
    return CommandOutcome(nullptr);
  }
  if (name == "window|destroy") {
    gtk_widget_destroy(w);
    return CommandOutcome(nullptr);
  }
  if (name == "window|minimize") {
    gtk_window_iconify(window_);
    return CommandOutcome(nullptr);
  }
  if (name == "window|toggle_maximize") {
    if (gtk_window_is_maximized(window_))
      gtk_window_unmaximize(window_);
    else
      gtk_window_maximize(window_);
    return CommandOutcome(nullptr);
  }
  if (name == "window|set_fullscreen") {
    auto it = args.find("value");
    if (it == args.end() || !it->is_boolean())
      return CommandOutcome(window_error("window|set_fullscreen needs `value`: true or false"));
    if (it->get<bool>())
      gtk_window_fullscreen(window_);
    else
      gtk_window_unfullscreen(window_);
    return CommandOutcome(nullptr);
  }
  if (name == "window|is_fullscreen") return CommandOutcome(Json((state_ & GDK_WINDOW_STATE_FULLSCREEN) != 0));
  if (name == "window|scale_factor") return CommandOutcome(Json(gtk_widget_get_scale_factor(w)));
  if (name == "window|inner_size") {
    int scale = gtk_widget_get_scale_factor(w);
    GtkAllocation a;
    gtk_widget_get_allocation(GTK_WIDGET(view_), &a);
    return CommandOutcome(Json{{"width", a.width * scale}, {"height", a.height * scale}});
  }
  if (name == "window|set_size") return set_size(args, false);
  if (name == "window|set_min_size") return set_size(args, true);
  if (name == "window|current_monitor") return CommandOutcome(monitor_json());
  if (name == "window|start_dragging") {
    if (!last_press_) return CommandOutcome(window_error("Dragging needs a pressed mouse button."));
    gtk_window_begin_move_drag(window_, static_cast<gint>(last_press_->button), static_cast<gint>(last_press_->x_root),
                               static_cast<gint>(last_press_->y_root), last_press_->time);
    return CommandOutcome(nullptr);
  }
  if (name == "webview|set_webview_zoom") {
    auto it = args.find("value");
    if (it == args.end() || !it->is_number() || !(it->get<double>() > 0 && it->get<double>() <= 10))
      return CommandOutcome(window_error("webview|set_webview_zoom needs `value`: a number above 0 and up to 10"));
    webkit_web_view_set_zoom_level(view_, it->get<double>());
    return CommandOutcome(nullptr);
  }
  return std::nullopt;
}

CommandOutcome GtkHostWindow::set_size(const Json& args, bool minimum) {
  const char* command = minimum ? "window|set_min_size" : "window|set_size";
  if (minimum && (args.empty() || (args.contains("value") && args["value"].is_null()))) {
    gtk_widget_set_size_request(GTK_WIDGET(view_), -1, -1);
    return CommandOutcome(nullptr);
  }
  auto width = positive_int(args, "width");
  auto height = positive_int(args, "height");
  if (!width || !height)
    return window_error(std::string(command) + " needs `width` and `height`: logical pixels from 1 to 100000");
  if (minimum) {
    gtk_widget_set_size_request(GTK_WIDGET(view_), *width, *height);
  } else {
    // The inner size: what the title bar takes comes on top.
    int extra = 0;
    if (header_ && gtk_widget_get_visible(header_)) {
      GtkAllocation a;
      gtk_widget_get_allocation(header_, &a);
      extra = a.height;
    }
    gtk_window_resize(window_, *width, *height + extra);
  }
  return CommandOutcome(nullptr);
}

Json GtkHostWindow::monitor_json() const {
  GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window_));
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
  GdkMonitor* monitor = native ? gdk_display_get_monitor_at_window(display, native) : nullptr;
  if (!monitor) return nullptr;
  GdkRectangle geometry;
  gdk_monitor_get_geometry(monitor, &geometry);
  int scale = gdk_monitor_get_scale_factor(monitor);
  const char* model = gdk_monitor_get_model(monitor);
  return Json{{"name", model ? Json(model) : Json(nullptr)},
              {"size", {{"width", geometry.width * scale}, {"height", geometry.height * scale}}},
              {"position", {{"x", geometry.x * scale}, {"y", geometry.y * scale}}},
              {"scaleFactor", scale}};
}

// ---- Signals ------------------------------------------------------------

gboolean GtkHostWindow::on_key_press(GtkWidget*, GdkEventKey* event, gpointer p) {
  auto* self = static_cast<GtkHostWindow*>(p);
  GdkModifierType mods = static_cast<GdkModifierType>(event->state & gtk_accelerator_get_default_mod_mask());
  if (mods == GDK_CONTROL_MASK && (event->keyval == GDK_KEY_q || event->keyval == GDK_KEY_Q)) {
    self->host_.menu_quit();
    return TRUE;
  }
  return FALSE;
}

gboolean GtkHostWindow::on_delete(GtkWidget*, GdkEvent*, gpointer p) {
  auto* self = static_cast<GtkHostWindow*>(p);
  self->host_.window_event(*self, WindowEventKind::CloseRequested);
  return FALSE;  // a close request closes the window
}

void GtkHostWindow::on_destroy(GtkWidget*, gpointer p) {
  auto* self = static_cast<GtkHostWindow*>(p);
  if (!self->window_) return;
  self->window_ = nullptr;
  self->view_ = nullptr;
  self->header_ = nullptr;
  self->mapped_ = false;
  self->listeners_.clear();
  self->host_.window_gone(*self);
}

gboolean GtkHostWindow::on_configure(GtkWidget*, GdkEventConfigure* event, gpointer p) {
  auto* self = static_cast<GtkHostWindow*>(p);
  if (event->width != self->width_ || event->height != self->height_) {
    bool first = self->width_ == 0 && self->height_ == 0;
    self->width_ = event->width;
    self->height_ = event->height;
    if (!first) self->host_.window_event(*self, WindowEventKind::Resized);
  }
  return FALSE;
}

void GtkHostWindow::on_active_changed(GObject*, GParamSpec*, gpointer p) {
  auto* self = static_cast<GtkHostWindow*>(p);
  if (!self->window_) return;
  self->host_.window_event(*self, gtk_window_is_active(self->window_) ? WindowEventKind::Focused
                                                                      : WindowEventKind::Unfocused);
}

gboolean GtkHostWindow::on_map_event(GtkWidget*, GdkEvent*, gpointer p) {
  static_cast<GtkHostWindow*>(p)->mapped_ = true;
  return FALSE;
}

gboolean GtkHostWindow::on_unmap_event(GtkWidget*, GdkEvent*, gpointer p) {
  static_cast<GtkHostWindow*>(p)->mapped_ = false;
  return FALSE;
}

gboolean GtkHostWindow::on_visibility(GtkWidget*, GdkEventVisibility* event, gpointer p) {
  static_cast<GtkHostWindow*>(p)->visibility_ = event->state;
  return FALSE;
}

gboolean GtkHostWindow::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer p) {
  static_cast<GtkHostWindow*>(p)->state_ = event->new_window_state;
  return FALSE;
}

gboolean GtkHostWindow::on_button_press(GtkWidget*, GdkEventButton* event, gpointer p) {
  if (event->type == GDK_BUTTON_PRESS) static_cast<GtkHostWindow*>(p)->last_press_ = *event;
  return FALSE;
}

void GtkHostWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer p) {
  auto* self = static_cast<GtkHostWindow*>(p);
  switch (event) {
    case WEBKIT_LOAD_STARTED:
      self->host_.page_load(*self, PageLoadEvent::Started);
      break;
    case WEBKIT_LOAD_COMMITTED:
      // A new document: the old page's listeners are gone with it.
      self->listeners_.clear();
      break;
    case WEBKIT_LOAD_FINISHED:
      self->host_.page_load(*self, PageLoadEvent::Finished);
      break;
    default:
      break;
  }
}

gboolean GtkHostWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                         gpointer p) {
  auto* self = static_cast<GtkHostWindow*>(p);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION || !self->spec_.on_navigation) return FALSE;
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (self->spec_.on_navigation(uri ? uri : ""))
    webkit_policy_decision_use(decision);
  else
    webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkWidget* GtkHostWindow::on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer p) {
  auto* self = static_cast<GtkHostWindow*>(p);
  // Windows without a new-window handler open nothing.
  if (!self->spec_.on_new_window) return nullptr;
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  NewWindowRequest request;
  request.url = uri ? uri : "";
  g_object_ref(view);
  request.native = std::shared_ptr<void>(view, [](void* v) { g_object_unref(v); });
  auto created = self->spec_.on_new_window(self->host_, request);
  auto* popup = dynamic_cast<GtkHostWindow*>(created.get());
  if (!popup || !popup->view_) return nullptr;
  return GTK_WIDGET(popup->view_);
}

void GtkHostWindow::on_ready_to_show(WebKitWebView*, gpointer p) {
  auto* self = static_cast<GtkHostWindow*>(p);
  if (self->window_) gtk_window_present(self->window_);
}

void GtkHostWindow::on_close_request(WebKitWebView*, gpointer p) {
  // window.close() from the page: a close request like the title bar's.
  auto* self = static_cast<GtkHostWindow*>(p);
  if (self->window_) gtk_window_close(self->window_);
}

}  // namespace rilo::platform::gtk
