#include "platform/gtk/gtk_host.hpp"

#include <glib-unix.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "platform/assets.hpp"
#include "platform/bridge.hpp"
#include "platform/gtk/gtk_window.hpp"
#include "platform/gtk/startup_error.hpp"
#include "platform/ipc.hpp"

namespace rilo::platform::gtk {
namespace {

std::string media_type(const std::string& content_type) { return content_type.substr(0, content_type.find(';')); }

// Answers one scheme request with the given status, headers and body.
// The body (Bytes or a std::string) is handed to the engine as it is, not
// copied.
template <class Body>
void finish_request(WebKitURISchemeRequest* request, int status,
                    const std::vector<std::pair<std::string, std::string>>& headers, Body body) {
  auto* owned = new Body(std::move(body));
  GBytesPtr bytes(g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<Body*>(p); }, owned));
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(bytes.get()))));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), nullptr);
  SoupMessageHeaders* out = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : headers) {
    if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0)
      webkit_uri_scheme_response_set_content_type(response.get(), media_type(value).c_str());
    soup_message_headers_append(out, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response.get(), out);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// The pages a user script is injected into: "scheme://host/*". Patterns
// name no port, so a script for a development server's pages (whose origin
// has one) also checks the whole origin itself (only_on_origin).
std::string user_script_pattern(std::string_view origin) {
  auto port = origin.find(':', origin.find("://") + 3);
  return std::string(origin.substr(0, port)) + "/*";
}

std::string only_on_origin(std::string_view origin, const std::string& source) {
  return "if (location.origin === " + to_json_text(Json(std::string(origin))) + ") {\n" + source + "\n}\n";
}

// Reads at most limit + 1 bytes of the request body. The engine's stream
// does not tell the body's size: a call that names its length is read into
// a buffer of that size at once; otherwise (or when the body turns out
// longer) the buffer doubles as the reads fill it (in bulk; a large one is
// remapped rather than copied) and is left unset until they do.
Bytes read_body(WebKitURISchemeRequest* request, std::size_t limit, std::optional<std::size_t> length) {
  static constexpr std::size_t kFirstBlock = 64 * 1024;
  GObjectPtr<GInputStream> stream(webkit_uri_scheme_request_get_http_body(request));
  if (!stream) return {};
  Bytes body;
  // One byte more than named, so that the first read already meets the end.
  std::size_t want = length && *length <= limit ? *length + 1 : kFirstBlock;
  for (; body.size() <= limit; want = body.size()) {
    const std::size_t at = body.size();
    body.resize(std::min(at + want, limit + 1));
    gsize read = 0;
    const bool full =
        g_input_stream_read_all(stream.get(), body.data() + at, body.size() - at, &read, nullptr, nullptr) &&
        read == body.size() - at;
    body.resize(at + read);
    if (!full) break;
  }
  return body;
}

// Set on the command lane's thread.
thread_local bool on_command_lane = false;

struct MainThreadTask {
  std::move_only_function<void()> f;
};

gboolean run_task(gpointer p) {
  auto* task = static_cast<MainThreadTask*>(p);
  try {
    if (task->f) task->f();
  } catch (...) {
    // A failing main-thread task must not take the loop down.
  }
  return G_SOURCE_REMOVE;
}

// Developer builds: one forwarded console message of an app page.
void print_console_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  GCharPtr json(jsc_value_to_json(value, 0));
  if (!json) return;
  auto message = parse_json(json.get());
  if (!message) return;
  std::string line = console_line(*message) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

GtkHost::GtkHost(AppDefinition definition, GtkHostOptions options)
    : HostBase(std::move(definition)),
      options_(std::move(options)),
      app_origin_(options_.development_server.empty() ? std::string(ipc::kAppOrigin) : options_.development_server),
      main_thread_(std::this_thread::get_id()) {
  while (app_origin_.ends_with('/')) app_origin_.pop_back();
}

GtkHost::~GtkHost() = default;

// ---- Run loop -------------------------------------------------------------

int GtkHost::run(int argc, char** argv) {
  main_thread_ = std::this_thread::get_id();
  program_path_ = argc > 0 && argv[0] ? argv[0] : "";

  // One instance per identifier: a second start hands over to the running one.
  const std::string& id = info().identifier;
  application_ =
      gtk_application_new(g_application_id_is_valid(id.c_str()) ? id.c_str() : nullptr, G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect_swapped(application_, "startup", G_CALLBACK(+[](GtkHost* self) { self->startup(); }), this);
  g_signal_connect_swapped(application_, "activate", G_CALLBACK(+[](GtkHost* self) { self->activate(); }), this);

  // The program reads no command line: the application sees only its name.
  char* args[] = {argc > 0 ? argv[0] : nullptr, nullptr};
  int status = g_application_run(G_APPLICATION(application_), args[0] ? 1 : 0, args);
  if (!activated_ && !ended()) exit_code_ = status;
  if (restart_requested_ && !program_path_.empty()) {
    std::fflush(stdout);
    std::fflush(stderr);
    if (!restart_program_.empty()) {
      // A newer version was installed: start it under its own name.
      char* restart_args[] = {restart_program_.data(), nullptr};
      ::execv(restart_program_.c_str(), restart_args);
    }
    char* restart_args[] = {program_path_.data(), nullptr};
    ::execv("/proc/self/exe", restart_args);
  }
  return exit_code_;
}

void GtkHost::startup() {
  // Held until the program ends; the loop does not stop on its own when the
  // window count drops to zero.
  g_application_hold(G_APPLICATION(application_));

  auto data = data_dir();
  auto cache = cache_dir();
  GObjectPtr<WebKitWebsiteDataManager> data_manager(
      webkit_website_data_manager_new("base-data-directory", data ? (*data + "/web").c_str() : nullptr,
                                      "base-cache-directory", cache ? (*cache + "/web").c_str() : nullptr, nullptr));
  web_context_ = webkit_web_context_new_with_website_data_manager(data_manager.get());
  for (const auto& [host, pem] : options_.trusted_certificates) {
    GErrorPtr error;
    GObjectPtr<GTlsCertificate> certificate(g_tls_certificate_new_from_file(pem.c_str(), error.out()));
    if (certificate) webkit_web_context_allow_tls_certificate_for_host(web_context_, certificate.get(), host.c_str());
  }
  register_schemes();
  popup_content_ = webkit_user_content_manager_new();

  // The desktop shell's "quit" asks to exit without a code.
  GObjectPtr<GSimpleAction> quit(g_simple_action_new("quit", nullptr));
  g_signal_connect_swapped(quit.get(), "activate",
                           G_CALLBACK(+[](GtkHost* self) { self->request_exit_without_code(); }), this);
  g_action_map_add_action(G_ACTION_MAP(application_), G_ACTION(quit.get()));

  auto on_signal = +[](gpointer self) -> gboolean {
    static_cast<GtkHost*>(self)->menu_quit();
    return G_SOURCE_CONTINUE;
  };
  g_unix_signal_add(SIGTERM, on_signal, this);
  g_unix_signal_add(SIGINT, on_signal, this);
}

void GtkHost::activate() {
  if (activated_) {
    // Started again while running: bring the main window forward.
    if (auto main = host_window(kMainWindowLabel); main && main->alive()) gtk_window_present(main->gtk_window());
    return;
  }
  activated_ = true;
  if (definition().setup) {
    Result<void> setup = definition().setup(*this);
    if (!setup) {
      mark_ended();
      exit_code_ = 1;
      report_startup_failure(setup.error());
      g_application_quit(G_APPLICATION(application_));
      return;
    }
  }
  if (options_.observer) options_.observer->ready(*this);
}

bool GtkHost::run_on_main_thread(std::move_only_function<void()> f) {
  if (ended()) return false;
  GSourcePtr source(g_idle_source_new());
  g_source_set_priority(source.get(), G_PRIORITY_DEFAULT);
  g_source_set_callback(source.get(), run_task, new MainThreadTask{std::move(f)},
                        [](gpointer p) { delete static_cast<MainThreadTask*>(p); });
  g_source_attach(source.get(), nullptr);
  return true;
}

void GtkHost::request_exit_without_code() {
  run_on_main_thread([this] { request_exit(std::nullopt); });
}

void GtkHost::exit(int code) {
  if (on_command_lane) {
    // Asked by a command: its answer goes out first (queued when the command
    // returns), then the exit.
    command_lane_.spawn([this, code] { run_on_main_thread([this, code] { request_exit(code); }); });
    return;
  }
  run_on_main_thread([this, code] { request_exit(code); });
}

void GtkHost::restart() {
  run_on_main_thread([this] {
    if (ended()) return;
    restart_requested_ = true;
    if (definition().host_commands.restart_program)
      restart_program_ = definition().host_commands.restart_program(*this).value_or("");
    finish(0);
  });
}

void GtkHost::menu_quit() {
  run_on_main_thread([this] { finish(0); });
}

void GtkHost::end_run(int code) {
  // Let what the exit step emitted reach the web views before the end.
  flush_main_context();
  mark_ended();
  exit_code_ = code;
  if (options_.observer) options_.observer->exiting(code);
  g_application_quit(G_APPLICATION(application_));
}

void GtkHost::flush_main_context() {
  gint64 until = g_get_monotonic_time() + 100 * 1000;
  while (g_get_monotonic_time() < until && g_main_context_iteration(nullptr, FALSE)) {
  }
}

// ---- State, windows, folders ------------------------------------------------

std::shared_ptr<Window> GtkHost::window(std::string_view label) const { return host_window(label); }

std::shared_ptr<GtkHostWindow> GtkHost::host_window(std::string_view label) const { return windows_.find(label); }

std::vector<std::string> GtkHost::window_labels() const { return windows_.labels(); }

Result<std::shared_ptr<Window>> GtkHost::create_window(WindowSpec spec) {
  if (!is_main_thread()) return fail("windows can only be created on the main thread");
  if (!web_context_) return fail("the desktop host is not running");
  if (ended()) return fail("the application is ending");
  if (spec.label.empty()) return fail("a window needs a label");
  if (windows_.find(spec.label)) return fail("a window labelled " + spec.label + " already exists");

  WebKitUserContentManager* content = popup_content_;
  GObjectPtr<WebKitUserContentManager> own_content;
  if (!spec.external) {
    // App windows get the bridge and their own initialization script, both
    // before the page's scripts, in the top frame of app pages only. The
    // engine gives the popups a page opens the same scripts as its opener,
    // so the scripts themselves must keep out of remote pages.
    own_content.reset(webkit_user_content_manager_new());
    content = own_content.get();
    const std::string app_pages = user_script_pattern(app_origin_);
    auto add = [&](const std::string& source) {
      const gchar* allow[] = {app_pages.c_str(), nullptr};
      std::string guarded = app_origin_ == ipc::kAppOrigin ? source : only_on_origin(app_origin_, source);
      UserScriptPtr script(webkit_user_script_new(guarded.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr));
      webkit_user_content_manager_add_script(content, script.get());
    };
    add(bridge_script());
    if (options_.developer_tools) {
      webkit_user_content_manager_register_script_message_handler(content, kConsoleChannel);
      g_signal_connect(content, (std::string("script-message-received::") + kConsoleChannel).c_str(),
                       G_CALLBACK(print_console_message), nullptr);
      add(console_script());
    }
    if (spec.initialization_script) add(*spec.initialization_script);
  }
  auto window = std::make_shared<GtkHostWindow>(*this, std::move(spec), web_context_, content);
  windows_.add(window->label(), window);
  window->start();
  if (options_.observer) options_.observer->window_created(window->label());
  return std::shared_ptr<Window>(window);
}

// ---- Window life --------------------------------------------------------------

void GtkHost::window_event(GtkHostWindow& window, WindowEventKind kind) {
  if (ended()) return;
  if (definition().on_window_event) definition().on_window_event(*this, kind, window.label());
}

void GtkHost::page_load(GtkHostWindow& window, PageLoadEvent event) {
  if (ended()) return;
  if (definition().on_page_load) definition().on_page_load(*this, event, window.label());
  if (event == PageLoadEvent::Finished && options_.observer && window.web_view()) {
    const char* uri = webkit_web_view_get_uri(window.web_view());
    options_.observer->page_loaded(window.label(), uri ? uri : "");
  }
}

void GtkHost::window_gone(GtkHostWindow& window) {
  std::string label = window.label();
  const bool last = windows_.remove(label, &window);
  if (ended()) return;
  if (options_.observer) options_.observer->window_destroyed(label);
  if (definition().on_window_event) definition().on_window_event(*this, WindowEventKind::Destroyed, label);
  // The application ends on its own when its last window is gone.
  if (last) request_exit(std::nullopt);
}

// ---- Events -----------------------------------------------------------------

void GtkHost::emit(const std::string& event, Json payload) {
  run_on_main_thread([this, event, payload = std::move(payload)] { deliver_event(event, payload); });
}

void GtkHost::deliver_event(const std::string& event, const Json& payload) {
  auto targets = windows_.select([&](const GtkHostWindow& window) {
    return window.alive() && window.shows_app_content() && window.listens(event);
  });
  if (targets.empty()) {
    // Nobody listens yet (the page is still loading): keep it for the first
    // listener rather than lose it.
    pending_events_.hold(event, payload);
  } else {
    std::string script = event_delivery_script(event, payload);
    for (auto& window : targets) window->evaluate(script);
  }
  if (options_.observer) options_.observer->event_delivered(event, payload, targets.size());
}

void GtkHost::deliver_pending(GtkHostWindow& window, const std::string& event) {
  for (const Json& payload : pending_events_.take(event)) window.evaluate(event_delivery_script(event, payload));
}

// ---- Schemes and IPC ----------------------------------------------------------

void GtkHost::register_schemes() {
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  auto secure = [security](const char* scheme) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  };

  std::string app_scheme(ipc::kAppScheme);
  webkit_web_context_register_uri_scheme(
      web_context_, app_scheme.c_str(),
      +[](WebKitURISchemeRequest* request, gpointer self) { static_cast<GtkHost*>(self)->serve_app_content(request); },
      this, nullptr);
  secure(app_scheme.c_str());

  std::string ipc_scheme(ipc::kIpcScheme);
  webkit_web_context_register_uri_scheme(
      web_context_, ipc_scheme.c_str(),
      +[](WebKitURISchemeRequest* request, gpointer self) { static_cast<GtkHost*>(self)->serve_ipc(request); }, this,
      nullptr);
  secure(ipc_scheme.c_str());

  for (const auto& [scheme, handler] : definition().schemes) {
    struct Served {
      GtkHost* host;
      const SchemeHandler* handler;
    };
    webkit_web_context_register_uri_scheme(
        web_context_, scheme.c_str(),
        +[](WebKitURISchemeRequest* request, gpointer p) {
          auto* served = static_cast<Served*>(p);
          served->host->serve_program_scheme(*served->handler, request);
        },
        new Served{this, &handler}, [](gpointer p) { delete static_cast<Served*>(p); });
    secure(scheme.c_str());
  }
}

void GtkHost::serve_app_content(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  SchemeResponse response = platform::serve_app_content(definition().content, uri ? uri : "", path ? path : "");
  finish_request(request, response.status, response.headers, std::move(response.body));
}

void GtkHost::serve_program_scheme(const SchemeHandler& handler, WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  SchemeResponse response = handler(uri ? uri : "");
  finish_request(request, response.status, response.headers, std::move(response.body));
}

void GtkHost::finish_ipc(WebKitURISchemeRequest* request, ipc::Answer answer) const {
  finish_request(request, answer.status,
                 {{"Content-Type", "application/json"},
                  {"Access-Control-Allow-Origin", app_origin_},
                  {"Cache-Control", "no-store"}},
                 std::move(answer.body));
}

void GtkHost::serve_ipc(WebKitURISchemeRequest* request) {
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  std::shared_ptr<GtkHostWindow> caller =
      windows_.find_if([view](const GtkHostWindow& window) { return window.web_view() == view; });
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  auto header = [headers](std::string_view name) -> std::optional<std::string_view> {
    const char* value = headers ? soup_message_headers_get_one(headers, std::string(name).c_str()) : nullptr;
    if (!value) return std::nullopt;
    return std::string_view(value);
  };
  auto text = [](const char* value) { return std::string_view(value ? value : ""); };
  const char* page = view ? webkit_web_view_get_uri(view) : nullptr;
  std::string label = caller ? caller->label() : std::string();
  const std::optional<std::size_t> length = ipc::body_length_hint(header(ipc::kBodyLengthHeader));
  IncomingCall incoming{
      .uri = text(webkit_uri_scheme_request_get_uri(request)),
      .method = text(webkit_uri_scheme_request_get_http_method(request)),
      .raw_path = text(webkit_uri_scheme_request_get_path(request)),
      .window_label = label,
      .from_app_origin = ipc::from_app_origin(header("Origin"), text(page), app_origin_),
      .header = header,
      .read_body = [request, length](std::size_t limit) { return read_body(request, limit, length); },
  };
  auto call = admit_call(incoming, definition().allow_call,
                         [this](std::string_view command) { return options_.extra_commands.contains(command); });
  if (!call) {
    if (call.error().by_policy && options_.observer) options_.observer->call_refused(label, call.error().command);
    return finish_ipc(request, std::move(call.error().answer));
  }

  // The request is answered on the main thread, where its reference is
  // also dropped: not owned by a pointer that another thread might drop.
  g_object_ref(request);
  Invocation invocation;
  invocation.command = std::move(call->command);
  invocation.args = std::move(call->args);
  invocation.binary_args = std::move(call->binary_args);
  invocation.window = caller;
  invocation.responder = Responder([this, request](CommandOutcome outcome) {
    auto answer = [this, request, outcome = std::move(outcome)]() mutable {
      finish_ipc(request, ipc::answer_for(outcome));
      g_object_unref(request);
    };
    if (is_main_thread())
      answer();
    else
      run_on_main_thread(std::move(answer));
  });

  if (definition().dispatcher && !is_host_command_name(invocation.command)) {
    // The program's commands are dispatched on the command lane: their blocking work (writing and
    // hashing a save's bytes, say) never holds up the main loop, and the
    // synchronous ones still run one at a time, in the order they came.
    command_lane_.spawn([this, request, invocation = std::move(invocation)]() mutable {
      on_command_lane = true;
      if (definition().dispatcher(*this, invocation)) return;
      invocation.responder.disarm();
      run_on_main_thread([this, request, command = std::move(invocation.command)] {
        finish_ipc(request, ipc::host_error(ipc::kStatusUnknownCommand, ipc::unknown_command_text(command)));
        g_object_unref(request);
      });
    });
    return;
  }
  if (answer_host_command(caller, invocation)) return;
  invocation.responder.disarm();
  finish_ipc(request, ipc::host_error(ipc::kStatusUnknownCommand, ipc::unknown_command_text(invocation.command)));
  g_object_unref(request);
}

bool GtkHost::answer_host_command(const std::shared_ptr<GtkHostWindow>& caller, Invocation& invocation) {
  if (auto extra = options_.extra_commands.find(invocation.command); extra != options_.extra_commands.end()) {
    extra->second(*this, invocation);
    return true;
  }
  HostCaller host_caller;
  if (caller) {
    host_caller.listeners = &caller->listeners();
    host_caller.listening = [this, caller](const std::string& event) { deliver_pending(*caller, event); };
    host_caller.window_command = [caller](const std::string& name, const Json& args) {
      return caller->window_command(name, args);
    };
  }
  return run_host_command(invocation, host_caller);
}

// ---- Dialogs and the browser ------------------------------------------------

GtkWindow* GtkHost::dialog_parent() const {
  auto main = host_window(kMainWindowLabel);
  return main && main->alive() ? main->gtk_window() : nullptr;
}

Result<std::optional<std::string>> GtkHost::save_panel(const SavePanelRequest& request) {
  if (!is_main_thread()) return fail("Save dialog requires the desktop main thread.");
  GObjectPtr<GtkFileChooserNative> dialog(gtk_file_chooser_native_new(
      request.title.c_str(), dialog_parent(), GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel"));
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog.get());
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog.get()), TRUE);
  gtk_file_chooser_set_current_name(chooser, request.suggested_name.c_str());
  gtk_file_chooser_set_create_folders(chooser, TRUE);
  // Nothing the user owns is ever replaced, so there is nothing to confirm:
  // an existing name is refused when the file is staged.
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, FALSE);
  gint response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog.get()));
  if (response != GTK_RESPONSE_ACCEPT) return std::optional<std::string>();
  GObjectPtr<GFile> file(gtk_file_chooser_get_file(chooser));
  if (!file) return fail("No save destination was chosen.");
  if (!g_file_has_uri_scheme(file.get(), "file")) return fail("Choose a local file destination.");
  GCharPtr path(g_file_get_path(file.get()));
  if (!path) return fail("No save destination was chosen.");
  return std::optional<std::string>(path.get());
}

Result<bool> GtkHost::confirm_link(const std::string& display) {
  if (!is_main_thread()) return fail("Link confirmation requires the desktop main thread.");
  GtkWidget* dialog = gtk_message_dialog_new(dialog_parent(), GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE,
                                             "%s", ("Open " + display + " in your browser?").c_str());
  gtk_message_dialog_format_secondary_text(
      GTK_MESSAGE_DIALOG(dialog), "%s", "Rilo doesn't recognize this website. Open it only if you expected this link.");
  gtk_dialog_add_button(GTK_DIALOG(dialog), "_Cancel", GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), "_Open", GTK_RESPONSE_ACCEPT);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  gint response = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  return response == GTK_RESPONSE_ACCEPT;
}

Result<void> GtkHost::open_in_browser(const std::string& url) {
  GObjectPtr<GdkAppLaunchContext> context(gdk_display_get_app_launch_context(gdk_display_get_default()));
  GErrorPtr error;
  if (!g_app_info_launch_default_for_uri(url.c_str(), G_APP_LAUNCH_CONTEXT(context.get()), error.out()))
    return fail("Rilo could not open the system browser.");
  return {};
}

}  // namespace rilo::platform::gtk
