#include "platform/gtk/gtk_window.hpp"

#include <gdk/gdkkeysyms.h>

#include <algorithm>
#include <iterator>
#include <string_view>
#include <vector>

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

// The isolated script world of the navigation record, and the record: the
// addresses the page itself started navigating to, each taken once when the
// host asks about it. Page scripts can neither see nor reach this world.
constexpr const char* kNavigationWorld = "rilo-navigation-record";
constexpr const char* kNavigationRecord = R"JS((() => {
  const started = [];
  const address = (url) => String(url).split("#")[0];
  if (globalThis.navigation) {
    navigation.addEventListener("navigate", (event) => {
      started.push(address(event.destination.url));
      if (started.length > 64) started.shift();
    });
  }
  globalThis.riloTakeStartedNavigation = (url) => {
    const at = started.indexOf(address(url));
    if (at < 0) return false;
    started.splice(at, 1);
    return true;
  };
})();)JS";
constexpr std::size_t kNavigationsKept = 64;

// Also in that world, in every frame: a drop that the page leaves to the
// engine would load the dropped file or link in place of the app. Every
// dragover is accepted and every drop's default is cancelled, so the page
// still gets its "drop" event (with what the engine hands over of the
// dropped items) wherever it listens, and the engine loads nothing. Text fields keep their own handling of dropped text
// and links (they insert it), and file inputs take dropped files; a file
// dropped on any other field is cancelled too, since a field that cannot
// insert it would leave it to the engine.
constexpr const char* kDropGuard = R"JS((() => {
  const textInputs = new Set(["", "text", "search", "url", "tel", "email", "password", "number"]);
  const takesDropItself = (event) => {
    let element = event.target;
    if (element && !(element instanceof Element)) element = element.parentElement;
    if (!element) return false;
    const tag = element.localName;
    const type = tag === "input" ? String(element.getAttribute("type") || "").toLowerCase() : null;
    if (type === "file") return true;
    const files = Array.prototype.includes.call(event.dataTransfer ? event.dataTransfer.types : [], "Files");
    if (files) return false;
    return element.isContentEditable || tag === "textarea" || (type !== null && textInputs.has(type));
  };
  const guard = (event) => {
    if (!takesDropItself(event)) event.preventDefault();
  };
  addEventListener("dragover", guard, true);
  addEventListener("drop", guard, true);
})();)JS";

// The engine's context-menu items that stay, on editable fields and
// selected text only: spelling suggestions first, then the editing items.
bool is_spelling_guess(WebKitContextMenuAction action) { return action == WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS; }
bool is_editing_item(WebKitContextMenuAction action) {
  return action == WEBKIT_CONTEXT_MENU_ACTION_CUT || action == WEBKIT_CONTEXT_MENU_ACTION_COPY ||
         action == WEBKIT_CONTEXT_MENU_ACTION_PASTE || action == WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL;
}
const char* action_name(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
      return "spelling-guess";
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
      return "cut";
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
      return "copy";
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
      return "paste";
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
      return "select-all";
    default:
      return "other";
  }
}

// Page zoom by keyboard: Ctrl+plus and Ctrl+minus step through these levels,
// Ctrl+0 goes back to 1.
constexpr double kZoomSteps[] = {0.5, 0.67, 0.75, 0.8, 0.9, 1.0, 1.1, 1.25, 1.5, 1.75, 2.0, 2.5, 3.0};

double next_zoom(double current, int direction) {
  if (direction > 0) {
    for (double step : kZoomSteps)
      if (step > current + 0.001) return step;
    return kZoomSteps[std::size(kZoomSteps) - 1];
  }
  for (auto it = std::rbegin(kZoomSteps); it != std::rend(kZoomSteps); ++it)
    if (*it < current - 0.001) return *it;
  return kZoomSteps[0];
}

std::string address_of(std::string_view uri) { return std::string(uri.substr(0, uri.find('#'))); }

bool is_about_blank(std::string_view uri) {
  std::string_view bare = uri.substr(0, uri.find_first_of("?#"));
  return g_ascii_strcasecmp(std::string(bare).c_str(), "about:blank") == 0;
}

void set_feature(WebKitSettings* settings, const char* identifier, bool enabled) {
  FeatureListPtr features(webkit_settings_get_all_features());
  for (gsize i = 0; i < webkit_feature_list_get_length(features.get()); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features.get(), i);
    if (g_strcmp0(webkit_feature_get_identifier(feature), identifier) == 0)
      webkit_settings_set_feature_enabled(settings, feature, enabled ? TRUE : FALSE);
  }
}

// What the engine does with a response that nobody decides on.
void use_response_as_the_engine_would(WebKitResponsePolicyDecision* decision) {
  WebKitURIResponse* response = webkit_response_policy_decision_get_response(decision);
  SoupMessageHeaders* headers = response ? webkit_uri_response_get_http_headers(response) : nullptr;
  const char* disposition = headers ? soup_message_headers_get_one(headers, "Content-Disposition") : nullptr;
  auto* policy = WEBKIT_POLICY_DECISION(decision);
  if (disposition && g_ascii_strncasecmp(disposition, "attachment", 10) == 0)
    webkit_policy_decision_download(policy);
  else if (webkit_response_policy_decision_is_mime_type_supported(decision))
    webkit_policy_decision_use(policy);
  else
    webkit_policy_decision_ignore(policy);
}

struct NavigationCheck {
  std::weak_ptr<GtkHostWindow> window;
  std::shared_ptr<std::optional<bool>> started_here;
};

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
  GObjectPtr<WebKitSettings> owned_settings(webkit_settings_new());
  WebKitSettings* settings = owned_settings.get();
  // Page-opened windows reach the new-window handler only when allowed here.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, host_.options_.developer_tools ? TRUE : FALSE);
  // The window is an application's, not a browser's: no navigation by the
  // engine's own gestures (swipes, Backspace outside fields; the mouse's
  // back and forward buttons are held back in on_button). No key of the
  // engine reloads, prints, finds or saves the page.
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  set_feature(settings, "BackspaceKeyNavigation", false);
  if (answers_only_its_page()) {
    // The navigation record (see the header) needs the Navigation API. With
    // it on, a page restored from the back/forward cache sometimes no longer
    // ran any script (WebKitGTK 2.50, measured two runs in six of going to a
    // remote page and back), so pages are not kept in that cache: going back
    // loads the page again.
    set_feature(settings, "NavigationAPI", true);
    webkit_settings_set_enable_page_cache(settings, FALSE);
  }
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
  if (answers_only_its_page()) {
    for (auto [source, frames] : {std::pair{kNavigationRecord, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME},
                                  std::pair{kDropGuard, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES}}) {
      UserScriptPtr script(webkit_user_script_new_for_world(source, frames, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                            kNavigationWorld, nullptr, nullptr));
      webkit_user_content_manager_add_script(content, script.get());
    }
  }

  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, spec_.title.c_str());
  gtk_window_set_default_size(window_, spec_.width, spec_.height);
  if (spec_.min_size) gtk_widget_set_size_request(GTK_WIDGET(view_), spec_.min_size->first, spec_.min_size->second);
  if (spec_.background_rgb) {
    GdkRGBA color = rgba_of(*spec_.background_rgb);
    webkit_web_view_set_background_color(view_, &color);
    GObjectPtr<GtkCssProvider> css(gtk_css_provider_new());
    char rule[96];
    std::snprintf(rule, sizeof rule, "window, .titlebar { background-color: #%06x; }",
                  *spec_.background_rgb & 0xffffff);
    gtk_css_provider_load_from_data(css.get(), rule, -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window_)), GTK_STYLE_PROVIDER(css.get()),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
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

GtkHostWindow::~GtkHostWindow() {
  if (waiting_response_) webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(waiting_response_->decision.get()));
}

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
  g_signal_connect(view_, "button-press-event", G_CALLBACK(on_button), this);
  g_signal_connect(view_, "button-release-event", G_CALLBACK(on_button), this);
  g_signal_connect(view_, "context-menu", G_CALLBACK(on_context_menu), this);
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
  std::string uri = spec_.external ? spec_.url : host_.app_origin() + "/" + spec_.url;
  if (!spec_.external && !spec_.url.empty() && spec_.url.front() == '/') uri = host_.app_origin() + spec_.url;
  host_load_ = address_of(uri);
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
  return ipc::from_app_origin(host_.app_origin(), uri ? uri : "", host_.app_origin());
}

void GtkHostWindow::evaluate(const std::string& script) {
  if (!view_) return;
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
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
  e.minimized = (gdk_window_get_state(native) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  // The window manager may tell that the window is minimized a moment
  // before it is unmapped: a minimized window is not visible either way.
  e.window_visible = mapped_ && !e.minimized;
  e.key_window = gtk_window_is_active(window_);
  e.app_hidden = false;
  e.occlusion_visible = e.window_visible && visibility_ != GDK_VISIBILITY_FULLY_OBSCURED;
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
    set_zoom(it->get<double>());
    return CommandOutcome(nullptr);
  }
  return std::nullopt;
}

void GtkHostWindow::set_zoom(double level) {
  if (view_) webkit_web_view_set_zoom_level(view_, level);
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
  // Page zoom; Shift is allowed since "+" needs it on many layouts.
  if ((static_cast<guint>(mods) & ~static_cast<guint>(GDK_SHIFT_MASK)) == GDK_CONTROL_MASK && self->view_) {
    switch (event->keyval) {
      case GDK_KEY_plus:
      case GDK_KEY_equal:
      case GDK_KEY_KP_Add:
        self->set_zoom(next_zoom(webkit_web_view_get_zoom_level(self->view_), +1));
        return TRUE;
      case GDK_KEY_minus:
      case GDK_KEY_underscore:
      case GDK_KEY_KP_Subtract:
        self->set_zoom(next_zoom(webkit_web_view_get_zoom_level(self->view_), -1));
        return TRUE;
      case GDK_KEY_0:
      case GDK_KEY_parenright:
      case GDK_KEY_KP_0:
      case GDK_KEY_KP_Insert:
        self->set_zoom(1.0);
        return TRUE;
      default:
        break;
    }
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
  if (self->waiting_response_) {
    webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(self->waiting_response_->decision.get()));
    self->waiting_response_.reset();
  }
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
  self->host_.window_event(*self,
                           gtk_window_is_active(self->window_) ? WindowEventKind::Focused : WindowEventKind::Unfocused);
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

gboolean GtkHostWindow::on_button(GtkWidget*, GdkEventButton* event, gpointer p) {
  // The mouse's back and forward buttons are held back: engines have gone
  // through the window's history with them, and WebKitGTK 2.50 hands them
  // to the page as presses of the main button (a click the person did not
  // make).
  if (event->button == 8 || event->button == 9) return TRUE;
  if (event->type == GDK_BUTTON_PRESS) static_cast<GtkHostWindow*>(p)->last_press_ = *event;
  return FALSE;
}

gboolean GtkHostWindow::on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit,
                                        gpointer p) {
  auto* self = static_cast<GtkHostWindow*>(p);
  // Only editable fields and selected text get a menu, and only with the
  // editing items (in the engine's labels, which follow the system's
  // language). Nothing about links, images, history or the page.
  std::vector<GObjectPtr<WebKitContextMenuItem>> guesses;
  std::vector<GObjectPtr<WebKitContextMenuItem>> editing;
  if (webkit_hit_test_result_context_is_editable(hit) || webkit_hit_test_result_context_is_selection(hit)) {
    for (GList* it = webkit_context_menu_get_items(menu); it; it = it->next) {
      auto* item = WEBKIT_CONTEXT_MENU_ITEM(it->data);
      if (webkit_context_menu_item_is_separator(item)) continue;
      WebKitContextMenuAction action = webkit_context_menu_item_get_stock_action(item);
      if (is_spelling_guess(action))
        guesses.push_back(ref_object(item));
      else if (is_editing_item(action))
        editing.push_back(ref_object(item));
    }
  }
  webkit_context_menu_remove_all(menu);
  Json shown = Json::array();
  for (const auto& item : guesses) {
    shown.push_back(action_name(webkit_context_menu_item_get_stock_action(item.get())));
    webkit_context_menu_append(menu, item.get());
  }
  if (!guesses.empty() && !editing.empty()) webkit_context_menu_append(menu, webkit_context_menu_item_new_separator());
  for (const auto& item : editing) {
    shown.push_back(action_name(webkit_context_menu_item_get_stock_action(item.get())));
    webkit_context_menu_append(menu, item.get());
  }
  if (self->host_.options_.observer) self->host_.options_.observer->context_menu(self->spec_.label, shown);
  // TRUE: no menu at all.
  return shown.empty() ? TRUE : FALSE;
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
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!self->answers_only_its_page() || !webkit_response_policy_decision_is_main_frame_main_resource(response))
      return FALSE;
    return self->decide_main_frame_response(response);
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (self->spec_.on_navigation && !self->spec_.on_navigation(uri ? uri : "")) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (self->answers_only_its_page() && is_about_blank(uri ? uri : "")) {
    // An empty document loaded by another site's page would take that
    // site's origin, and the page could write into it. Nothing of the
    // program's own needs one (a frame's first empty document is no
    // navigation), and no response follows that could be checked.
    webkit_policy_decision_ignore(decision);
    if (self->host_.options_.observer) self->host_.options_.observer->navigation_refused(self->spec_.label, uri);
    return TRUE;
  }
  if (self->answers_only_its_page())
    self->note_navigation(uri ? uri : "", webkit_navigation_action_get_navigation_type(action),
                          webkit_navigation_action_is_redirect(action));
  if (!self->spec_.on_navigation) return FALSE;
  webkit_policy_decision_use(decision);
  return TRUE;
}

void GtkHostWindow::note_navigation(const std::string& uri, WebKitNavigationType type, bool redirect) {
  const std::string address = address_of(uri);
  StartedHere started_here;
  if (redirect && !navigations_.empty()) {
    started_here = navigations_.back().second;
  } else if (host_load_ && *host_load_ == address) {
    host_load_.reset();
    started_here = std::make_shared<std::optional<bool>>(true);
  } else if (type == WEBKIT_NAVIGATION_TYPE_BACK_FORWARD || type == WEBKIT_NAVIGATION_TYPE_RELOAD ||
             type == WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED) {
    started_here = std::make_shared<std::optional<bool>>(true);
  } else {
    // The page recorded its navigation before the engine asked here, so the
    // record has the answer whenever this question reaches the page.
    started_here = std::make_shared<std::optional<bool>>();
    std::string question = "riloTakeStartedNavigation(" + to_json_text(Json(uri)) + ")";
    webkit_web_view_evaluate_javascript(view_, question.c_str(), static_cast<gssize>(question.size()), kNavigationWorld,
                                        nullptr, nullptr, on_navigation_checked,
                                        new NavigationCheck{weak_from_this(), started_here});
  }
  navigations_.emplace_back(address, std::move(started_here));
  if (navigations_.size() > kNavigationsKept) navigations_.pop_front();
}

void GtkHostWindow::on_navigation_checked(GObject* view, GAsyncResult* result, gpointer p) {
  std::unique_ptr<NavigationCheck> check(static_cast<NavigationCheck*>(p));
  GErrorPtr error;
  GObjectPtr<JSCValue> value(webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, error.out()));
  *check->started_here = value && jsc_value_is_boolean(value.get()) && jsc_value_to_boolean(value.get());
  if (auto self = check->window.lock()) self->settled_navigation();
}

void GtkHostWindow::settled_navigation() {
  if (!waiting_response_ || !waiting_response_->started_here->has_value()) return;
  WaitingResponse waiting = std::move(*waiting_response_);
  waiting_response_.reset();
  if (**waiting.started_here)
    use_response_as_the_engine_would(waiting.decision.get());
  else
    refuse_response(waiting.decision.get(), waiting.address);
}

gboolean GtkHostWindow::decide_main_frame_response(WebKitResponsePolicyDecision* decision) {
  WebKitURIRequest* request = webkit_response_policy_decision_get_request(decision);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  const std::string address = address_of(uri ? uri : "");
  // The app's own content: its scheme has no "navigate" events to prove
  // anything with, and it shows nothing of another site.
  if (ipc::origin_of(address) == host_.app_origin()) return FALSE;
  auto it = std::find_if(navigations_.rbegin(), navigations_.rend(),
                         [&](const auto& noted) { return noted.first == address; });
  if (it == navigations_.rend()) {
    refuse_response(decision, address);
    return TRUE;
  }
  if (!it->second->has_value()) {
    // Decided when the record answers. A response still waiting from an
    // earlier load is refused: a new load replaced it.
    if (waiting_response_) refuse_response(waiting_response_->decision.get(), waiting_response_->address);
    waiting_response_ = WaitingResponse{ref_object(decision), address, it->second};
    return TRUE;
  }
  if (**it->second) return FALSE;
  refuse_response(decision, address);
  return TRUE;
}

void GtkHostWindow::refuse_response(WebKitResponsePolicyDecision* decision, const std::string& address) {
  webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision));
  if (host_.options_.observer) host_.options_.observer->navigation_refused(spec_.label, address);
}

GtkWidget* GtkHostWindow::on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer p) {
  auto* self = static_cast<GtkHostWindow*>(p);
  // Windows without a new-window handler open nothing.
  if (!self->spec_.on_new_window) return nullptr;
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  NewWindowRequest request;
  request.url = uri ? uri : "";
  request.native = std::shared_ptr<void>(ref_object(view).release(), GObjectUnref());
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
  // window.close() from a page. A popup closes as at its title bar: its
  // consent flow ends that way. A script's close of one of the program's
  // own windows (its page's window.close(), or a popup's
  // window.opener.close()) is ignored: they close through the person's
  // title bar and the granted window commands. Handing it to the held exit
  // request instead would let any page that holds a reference to the window
  // make the application ask the web client to quit.
  auto* self = static_cast<GtkHostWindow*>(p);
  if (self->answers_only_its_page()) return;
  if (self->window_) gtk_window_close(self->window_);
}

}  // namespace rilo::platform::gtk
