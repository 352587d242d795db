#include "platform/gtk/gtk_host.hpp"

#include <glib-unix.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/assets.hpp"
#include "platform/gtk/bridge.hpp"
#include "platform/gtk/gtk_window.hpp"
#include "platform/gtk/startup_error.hpp"
#include "platform/ipc.hpp"

namespace rilo::platform::gtk {
namespace {

constexpr std::size_t kMaxPendingEvents = 64;
constexpr std::size_t kMaxEventName = 128;

// Event names: letters, digits and "-", "/", ":", "_".
bool valid_event_name(const std::string& name) {
  if (name.empty() || name.size() > kMaxEventName) return false;
  for (unsigned char c : name)
    if (!std::isalnum(c) && c != '-' && c != '/' && c != ':' && c != '_') return false;
  return true;
}

std::string media_type(const std::string& content_type) { return content_type.substr(0, content_type.find(';')); }

// Answers one scheme request with the given status, headers and body.
void finish_request(WebKitURISchemeRequest* request, int status, const std::vector<std::pair<std::string, std::string>>& headers,
                    Bytes body) {
  auto* owned = new Bytes(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                             [](gpointer p) { delete static_cast<Bytes*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  SoupMessageHeaders* out = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : headers) {
    if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0)
      webkit_uri_scheme_response_set_content_type(response, media_type(value).c_str());
    soup_message_headers_append(out, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, out);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void finish_ipc(WebKitURISchemeRequest* request, std::string_view app_origin, const ipc::Answer& answer) {
  finish_request(request, answer.status,
                 {{"Content-Type", "application/json"},
                  {"Access-Control-Allow-Origin", std::string(app_origin)},
                  {"Cache-Control", "no-store"}},
                 Bytes(answer.body.begin(), answer.body.end()));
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

std::string host_of(const char* uri) {
  std::string_view text(uri ? uri : "");
  auto start = text.find("://");
  if (start == std::string_view::npos) return {};
  start += 3;
  auto end = text.find_first_of("/?#", start);
  return std::string(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

// Reads at most limit + 1 bytes of the request body. The engine hands the
// body over in memory: with its size known, it is read once into a buffer of
// exactly that size (left unset until the read fills it).
Bytes read_body(WebKitURISchemeRequest* request, std::size_t limit) {
  Bytes body;
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  if (!stream) return body;
  std::optional<std::size_t> known;
  if (G_IS_SEEKABLE(stream) && g_seekable_can_seek(G_SEEKABLE(stream)) &&
      g_seekable_seek(G_SEEKABLE(stream), 0, G_SEEK_END, nullptr, nullptr)) {
    goffset size = g_seekable_tell(G_SEEKABLE(stream));
    g_seekable_seek(G_SEEKABLE(stream), 0, G_SEEK_SET, nullptr, nullptr);
    if (size >= 0) known = static_cast<std::size_t>(std::min<goffset>(size, static_cast<goffset>(limit) + 1));
  }
  std::size_t used = 0;
  body.resize(known ? *known : 64 * 1024);
  for (;;) {
    if (used == body.size()) {
      if (body.size() > limit) break;
      if (known) {
        // Filled to the announced size: the body should end here.
        std::uint8_t probe;
        if (g_input_stream_read(stream, &probe, 1, nullptr, nullptr) != 1) break;
        known.reset();
        body.push_back(probe);
        ++used;
        continue;
      }
      body.resize(std::min(std::max<std::size_t>(body.size() * 2, 64 * 1024), limit + 1));
    }
    gssize n = g_input_stream_read(stream, body.data() + used, body.size() - used, nullptr, nullptr);
    if (n <= 0) break;
    used += static_cast<std::size_t>(n);
  }
  body.resize(used);
  g_object_unref(stream);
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
  char* json = jsc_value_to_json(value, 0);
  if (!json) return;
  auto message = parse_json(json);
  g_free(json);
  if (!message) return;
  std::string line = console_line(*message) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

GtkHost::GtkHost(AppDefinition definition, GtkHostOptions options)
    : definition_(std::move(definition)),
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
  application_ = gtk_application_new(g_application_id_is_valid(id.c_str()) ? id.c_str() : nullptr,
                                     G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect_swapped(application_, "startup", G_CALLBACK(+[](GtkHost* self) { self->startup(); }), this);
  g_signal_connect_swapped(application_, "activate", G_CALLBACK(+[](GtkHost* self) { self->activate(); }), this);

  // The program reads no command line: the application sees only its name.
  char* args[] = {argc > 0 ? argv[0] : nullptr, nullptr};
  int status = g_application_run(G_APPLICATION(application_), args[0] ? 1 : 0, args);
  if (!activated_ && !exiting_) exit_code_ = status;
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
  WebKitWebsiteDataManager* data_manager = webkit_website_data_manager_new(
      "base-data-directory", data ? (*data + "/web").c_str() : nullptr, "base-cache-directory",
      cache ? (*cache + "/web").c_str() : nullptr, nullptr);
  web_context_ = webkit_web_context_new_with_website_data_manager(data_manager);
  g_object_unref(data_manager);
  for (const auto& [host, pem] : options_.trusted_certificates) {
    GError* error = nullptr;
    GTlsCertificate* certificate = g_tls_certificate_new_from_file(pem.c_str(), &error);
    if (certificate) {
      webkit_web_context_allow_tls_certificate_for_host(web_context_, certificate, host.c_str());
      g_object_unref(certificate);
    } else {
      g_error_free(error);
    }
  }
  register_schemes();
  popup_content_ = webkit_user_content_manager_new();

  // The desktop shell's "quit" asks to exit without a code.
  GSimpleAction* quit = g_simple_action_new("quit", nullptr);
  g_signal_connect_swapped(quit, "activate", G_CALLBACK(+[](GtkHost* self) { self->request_exit_without_code(); }),
                           this);
  g_action_map_add_action(G_ACTION_MAP(application_), G_ACTION(quit));
  g_object_unref(quit);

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
  if (definition_.setup) {
    Result<void> setup = definition_.setup(*this);
    if (!setup) {
      exiting_ = true;
      exit_code_ = 1;
      report_startup_failure(setup.error());
      g_application_quit(G_APPLICATION(application_));
      return;
    }
  }
  if (options_.observer) options_.observer->ready(*this);
}

bool GtkHost::run_on_main_thread(std::move_only_function<void()> f) {
  if (exiting_) return false;
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_task, new MainThreadTask{std::move(f)},
                        [](gpointer p) { delete static_cast<MainThreadTask*>(p); });
  g_source_attach(source, nullptr);
  g_source_unref(source);
  return true;
}

void GtkHost::request_exit_without_code() {
  run_on_main_thread([this] { handle_exit_request(std::nullopt); });
}

void GtkHost::exit(int code) {
  if (on_command_lane) {
    // Asked by a command: its answer goes out first (queued when the command
    // returns), then the exit.
    command_lane_.spawn([this, code] { run_on_main_thread([this, code] { handle_exit_request(code); }); });
    return;
  }
  run_on_main_thread([this, code] { handle_exit_request(code); });
}

void GtkHost::restart() {
  run_on_main_thread([this] {
    if (exiting_) return;
    restart_requested_ = true;
    if (definition_.host_commands.restart_program)
      restart_program_ = definition_.host_commands.restart_program(*this).value_or("");
    finish(0);
  });
}

void GtkHost::menu_quit() {
  run_on_main_thread([this] { finish(0); });
}

void GtkHost::handle_exit_request(std::optional<int> code) {
  if (exiting_) return;
  ExitRequest request{code};
  if (definition_.on_exit_requested) definition_.on_exit_requested(*this, request);
  if (!request.prevented) finish(code.value_or(0));
}

void GtkHost::finish(int code) {
  if (exiting_) return;
  if (definition_.on_exit) definition_.on_exit(*this);
  // Let what the exit step emitted reach the web views before the end.
  flush_main_context();
  exiting_ = true;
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

std::shared_ptr<void> GtkHost::state_by_type(std::type_index type) const {
  for (const auto& [t, value] : definition_.states)
    if (t == type) return value;
  return nullptr;
}

std::shared_ptr<Window> GtkHost::window(std::string_view label) const { return host_window(label); }

std::shared_ptr<GtkHostWindow> GtkHost::host_window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

std::vector<std::string> GtkHost::window_labels() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> labels;
  for (const auto& [label, window] : windows_) labels.push_back(label);
  return labels;
}

Result<std::shared_ptr<Window>> GtkHost::create_window(WindowSpec spec) {
  if (!is_main_thread()) return fail("windows can only be created on the main thread");
  if (!web_context_) return fail("the desktop host is not running");
  if (exiting_) return fail("the application is ending");
  if (spec.label.empty()) return fail("a window needs a label");
  if (host_window(spec.label)) return fail("a window labelled " + spec.label + " already exists");

  WebKitUserContentManager* content = popup_content_;
  bool own_content = false;
  if (!spec.external) {
    // App windows get the bridge and their own initialization script, both
    // before the page's scripts, in the top frame of app pages only. The
    // engine gives the popups a page opens the same scripts as its opener,
    // so the scripts themselves must keep out of remote pages.
    content = webkit_user_content_manager_new();
    own_content = true;
    const std::string app_pages = user_script_pattern(app_origin_);
    auto add = [&](const std::string& source) {
      const gchar* allow[] = {app_pages.c_str(), nullptr};
      std::string guarded = app_origin_ == ipc::kAppOrigin ? source : only_on_origin(app_origin_, source);
      WebKitUserScript* script =
          webkit_user_script_new(guarded.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
      webkit_user_content_manager_add_script(content, script);
      webkit_user_script_unref(script);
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
  if (own_content) g_object_unref(content);
  {
    std::lock_guard lock(mutex_);
    windows_.emplace(window->label(), window);
  }
  window->start();
  if (options_.observer) options_.observer->window_created(window->label());
  return std::shared_ptr<Window>(window);
}

namespace {

std::string user_folder(const char* base) { return base ? std::string(base) : std::string(); }

}  // namespace

Result<std::string> GtkHost::cache_dir() const {
  std::string base = user_folder(g_get_user_cache_dir());
  if (base.empty()) return fail("Rilo could not find the user's cache folder.");
  return base + "/" + info().identifier;
}

Result<std::string> GtkHost::data_dir() const {
  std::string base = user_folder(g_get_user_data_dir());
  if (base.empty()) return fail("Rilo could not find the user's data folder.");
  return base + "/" + info().identifier;
}

Result<std::string> GtkHost::downloads_dir() const {
  std::string dir = user_folder(g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD));
  if (!dir.empty()) return dir;
  std::string home = user_folder(g_get_home_dir());
  if (home.empty()) return fail("Rilo could not find the user's Downloads folder.");
  return home + "/Downloads";
}

// ---- Window life --------------------------------------------------------------

void GtkHost::window_event(GtkHostWindow& window, WindowEventKind kind) {
  if (exiting_) return;
  if (definition_.on_window_event) definition_.on_window_event(*this, kind, window.label());
}

void GtkHost::page_load(GtkHostWindow& window, PageLoadEvent event) {
  if (exiting_) return;
  if (definition_.on_page_load) definition_.on_page_load(*this, event, window.label());
  if (event == PageLoadEvent::Finished && options_.observer && window.web_view()) {
    const char* uri = webkit_web_view_get_uri(window.web_view());
    options_.observer->page_loaded(window.label(), uri ? uri : "");
  }
}

void GtkHost::window_gone(GtkHostWindow& window) {
  std::string label = window.label();
  bool last = false;
  {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it != windows_.end() && it->second.get() == &window) windows_.erase(it);
    last = windows_.empty();
  }
  if (exiting_) return;
  if (options_.observer) options_.observer->window_destroyed(label);
  if (definition_.on_window_event) definition_.on_window_event(*this, WindowEventKind::Destroyed, label);
  // The application ends on its own when its last window is gone.
  if (last) handle_exit_request(std::nullopt);
}

// ---- Events -----------------------------------------------------------------

void GtkHost::emit(const std::string& event, Json payload) {
  run_on_main_thread([this, event, payload = std::move(payload)] { deliver_event(event, payload); });
}

void GtkHost::deliver_event(const std::string& event, const Json& payload) {
  std::vector<std::shared_ptr<GtkHostWindow>> targets;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [label, window] : windows_)
      if (window->alive() && window->shows_app_content() && window->listens(event)) targets.push_back(window);
  }
  if (targets.empty()) {
    // Nobody listens yet (the page is still loading): keep it for the first
    // listener rather than lose it.
    pending_events_.emplace_back(event, payload);
    if (pending_events_.size() > kMaxPendingEvents) pending_events_.pop_front();
  } else {
    std::string script = event_delivery_script(event, payload);
    for (auto& window : targets) window->evaluate(script);
  }
  if (options_.observer) options_.observer->event_delivered(event, payload, targets.size());
}

void GtkHost::deliver_pending(GtkHostWindow& window, const std::string& event) {
  for (auto it = pending_events_.begin(); it != pending_events_.end();) {
    if (it->first == event) {
      window.evaluate(event_delivery_script(it->first, it->second));
      it = pending_events_.erase(it);
    } else {
      ++it;
    }
  }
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

  for (const auto& [scheme, handler] : definition_.schemes) {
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
  const AssetTable* table = definition_.content.assets;
  if (host_of(uri) != "localhost" || !table) return finish_request(request, 404, {}, {});
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  auto path = ipc::percent_decode(raw_path ? raw_path : "/");
  if (!path) return finish_request(request, 404, {}, {});
  const AssetEntry* entry = lookup_asset(*table, *path);
  if (!entry) return finish_request(request, 404, {}, {});
  auto body = decompress_asset(*entry);
  if (!body) return finish_request(request, 500, {}, {});
  std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", mime_type_for(entry->path)}};
  if (is_html(entry->path)) headers.emplace_back("Content-Security-Policy", definition_.content.content_security_policy);
  finish_request(request, 200, headers, std::move(*body));
}

void GtkHost::serve_program_scheme(const SchemeHandler& handler, WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  SchemeResponse response = handler(uri ? uri : "");
  finish_request(request, response.status, response.headers, std::move(response.body));
}

void GtkHost::serve_ipc(WebKitURISchemeRequest* request) {
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (host_of(uri) != "localhost")
    return finish_ipc(request, app_origin_, ipc::host_error(ipc::kStatusUnknownCommand, "IPC calls go to ipc://localhost/."));
  if (!method || g_strcmp0(method, "POST") != 0)
    return finish_ipc(request, app_origin_, ipc::host_error(405, "IPC calls must be POST requests."));

  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  auto command = ipc::command_from_path(raw_path ? raw_path : "");
  if (!command) return finish_ipc(request, app_origin_, ipc::host_error(ipc::kStatusMalformed, command.error()));

  // The access policy, before anything of the call is read or run.
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  std::shared_ptr<GtkHostWindow> caller;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [label, window] : windows_)
      if (window->web_view() == view) caller = window;
  }
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  auto header = [headers](std::string_view name) -> std::optional<std::string_view> {
    const char* value = headers ? soup_message_headers_get_one(headers, std::string(name).c_str()) : nullptr;
    if (!value) return std::nullopt;
    return std::string_view(value);
  };
  const char* page = view ? webkit_web_view_get_uri(view) : nullptr;
  bool app_origin = ipc::from_app_origin(header("Origin"), page ? page : "", app_origin_);
  std::string label = caller ? caller->label() : std::string();
  CallVerdict verdict =
      definition_.allow_call ? definition_.allow_call(label, app_origin, *command) : CallVerdict::UnknownCommand;
  // A test build's own commands are granted where the policy would grant
  // any command.
  if (verdict == CallVerdict::UnknownCommand && options_.extra_commands.contains(*command))
    verdict = CallVerdict::Allowed;
  if (verdict != CallVerdict::Allowed) {
    if (options_.observer) options_.observer->call_refused(label, *command);
    return finish_ipc(request, app_origin_, ipc::refusal_answer(*command, verdict));
  }

  if (auto args = header(ipc::kArgsHeader); args && args->size() > ipc::kMaxArgsHeaderBytes)
    return finish_ipc(request, app_origin_, ipc::host_error(ipc::kStatusTooLarge, "The " + std::string(ipc::kArgsHeader) +
                                                                         " header is larger than " +
                                                                         std::to_string(ipc::kMaxArgsHeaderBytes) +
                                                                         " bytes."));
  Bytes body = read_body(request, ipc::kMaxBodyBytes);
  if (body.size() > ipc::kMaxBodyBytes)
    return finish_ipc(request, app_origin_,
                      ipc::host_error(ipc::kStatusTooLarge, "The request body is larger than " +
                                                                std::to_string(ipc::kMaxBodyBytes) + " bytes."));
  auto content_type = header("Content-Type");
  auto call = ipc::parse_call({raw_path ? raw_path : "", content_type.value_or(""), header(ipc::kArgsHeader),
                               header(ipc::kBinaryKeyHeader), std::move(body)});
  if (!call) return finish_ipc(request, app_origin_, ipc::host_error(ipc::kStatusMalformed, call.error()));

  g_object_ref(request);
  Invocation invocation;
  invocation.command = std::move(call->command);
  invocation.args = std::move(call->args);
  invocation.binary_args = std::move(call->binary_args);
  invocation.window = caller;
  invocation.responder = Responder([this, request](CommandOutcome outcome) {
    auto answer = [request, origin = app_origin_, outcome = std::move(outcome)]() mutable {
      finish_ipc(request, origin, ipc::answer_for(outcome));
      g_object_unref(request);
    };
    if (is_main_thread())
      answer();
    else
      run_on_main_thread(std::move(answer));
  });

  if (definition_.dispatcher && invocation.command.find('|') == std::string::npos) {
    // The program's commands (the host's own are named "area|action") are
    // dispatched on the command lane: their blocking work (writing and
    // hashing a save's bytes, say) never holds up the main loop, and the
    // synchronous ones still run one at a time, in the order they came.
    command_lane_.spawn([this, request, invocation = std::move(invocation)]() mutable {
      on_command_lane = true;
      if (definition_.dispatcher(*this, invocation)) return;
      invocation.responder.disarm();
      run_on_main_thread([this, request, command = std::move(invocation.command)] {
        finish_ipc(request, app_origin_, ipc::host_error(ipc::kStatusUnknownCommand, ipc::unknown_command_text(command)));
        g_object_unref(request);
      });
    });
    return;
  }
  if (run_host_command(caller, invocation)) return;
  invocation.responder.disarm();
  finish_ipc(request, app_origin_,
             ipc::host_error(ipc::kStatusUnknownCommand, ipc::unknown_command_text(invocation.command)));
  g_object_unref(request);
}

bool GtkHost::run_host_command(const std::shared_ptr<GtkHostWindow>& caller, Invocation& invocation) {
  const std::string& name = invocation.command;
  const Json& args = invocation.args;
  auto error = [](std::string text) { return CommandOutcome(std::unexpected(Json(std::move(text)))); };

  if (auto extra = options_.extra_commands.find(name); extra != options_.extra_commands.end()) {
    extra->second(*this, invocation);
    return true;
  }
  if (name == "app|version") {
    invocation.responder.respond(CommandOutcome(Json(info().version)));
    return true;
  }
  if (name == "process|restart") {
    invocation.responder.respond(CommandOutcome(nullptr));
    restart();
    return true;
  }
  if ((name == "event|listen" || name == "event|unlisten") && caller) {
    auto event = args.find("event");
    auto id = args.find("id");
    if (event == args.end() || !event->is_string() || !valid_event_name(event->get<std::string>())) {
      invocation.responder.respond(error(name + " needs `event`: a name of letters, digits, -, /, : and _"));
      return true;
    }
    if (id == args.end() || !id->is_number_unsigned()) {
      invocation.responder.respond(error(name + " needs `id`: a non-negative integer"));
      return true;
    }
    std::string event_name = event->get<std::string>();
    if (name == "event|listen") {
      caller->add_listener(event_name, id->get<std::uint64_t>());
      invocation.responder.respond(CommandOutcome(nullptr));
      deliver_pending(*caller, event_name);
    } else {
      caller->remove_listener(event_name, id->get<std::uint64_t>());
      invocation.responder.respond(CommandOutcome(nullptr));
    }
    return true;
  }
  if (caller) {
    if (auto outcome = caller->window_command(name, args)) {
      invocation.responder.respond(std::move(*outcome));
      return true;
    }
  }
  // The services the program answers for the host (the updater).
  if (definition_.host_commands.answer) return definition_.host_commands.answer(*this, invocation);
  if (name.starts_with("updater|")) {
    invocation.responder.respond(error("No update service is configured."));
    return true;
  }
  return false;
}

// ---- Dialogs and the browser ------------------------------------------------

GtkWindow* GtkHost::dialog_parent() const {
  auto main = host_window(kMainWindowLabel);
  return main && main->alive() ? main->gtk_window() : nullptr;
}

Result<std::optional<std::string>> GtkHost::save_panel(const SavePanelRequest& request) {
  if (!is_main_thread()) return fail("Save dialog requires the desktop main thread.");
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(request.title.c_str(), dialog_parent(),
                                                             GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_file_chooser_set_current_name(chooser, request.suggested_name.c_str());
  gtk_file_chooser_set_create_folders(chooser, TRUE);
  // Nothing the user owns is ever replaced, so there is nothing to confirm:
  // an existing name is refused when the file is staged.
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, FALSE);
  gint response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog));
  Result<std::optional<std::string>> result = std::optional<std::string>();
  if (response == GTK_RESPONSE_ACCEPT) {
    GFile* file = gtk_file_chooser_get_file(chooser);
    if (!file) {
      result = fail("No save destination was chosen.");
    } else {
      char* path = g_file_has_uri_scheme(file, "file") ? g_file_get_path(file) : nullptr;
      if (!g_file_has_uri_scheme(file, "file"))
        result = fail("Choose a local file destination.");
      else if (!path)
        result = fail("No save destination was chosen.");
      else
        result = std::optional<std::string>(path);
      g_free(path);
      g_object_unref(file);
    }
  }
  g_object_unref(dialog);
  return result;
}

Result<bool> GtkHost::confirm_link(const std::string& display) {
  if (!is_main_thread()) return fail("Link confirmation requires the desktop main thread.");
  GtkWidget* dialog = gtk_message_dialog_new(dialog_parent(), GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE,
                                             "%s", ("Open " + display + " in your browser?").c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                           "Rilo doesn't recognize this website. Open it only if you expected this link.");
  gtk_dialog_add_button(GTK_DIALOG(dialog), "_Cancel", GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), "_Open", GTK_RESPONSE_ACCEPT);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  gint response = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  return response == GTK_RESPONSE_ACCEPT;
}

Result<void> GtkHost::open_in_browser(const std::string& url) {
  GdkAppLaunchContext* context = gdk_display_get_app_launch_context(gdk_display_get_default());
  GError* error = nullptr;
  gboolean launched = g_app_info_launch_default_for_uri(url.c_str(), G_APP_LAUNCH_CONTEXT(context), &error);
  if (error) g_error_free(error);
  g_object_unref(context);
  if (!launched) return fail("Rilo could not open the system browser.");
  return {};
}

}  // namespace rilo::platform::gtk
