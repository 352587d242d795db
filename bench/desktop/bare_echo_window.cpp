// The floor the desktop benchmarks compare with: a bare WebKitGTK window that
// shows the same page from the same asset table and answers every POST to
// ipc://localhost/ at once (JSON bodies echoed, binary bodies read and
// answered null). Nothing else: no access policy, no command table, no
// bridge.
//
// Driven like rilo-desktop's test variant: standard input takes
// {"id": N, "eval": "<async function body>"} lines, standard output carries
// {"page_loaded": "main", ...} and {"id": N, "ok"|"err": ...}.

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "common/json.hpp"
#include "platform/assets.hpp"

namespace {

using rilo::Json;

// main sets this before it starts the input thread. After that it is read only in callbacks on the
// GTK main loop, so it needs no lock.
WebKitWebView* view = nullptr;

void write_line(const Json& value) {
  std::string text = rilo::to_json_text(value) + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  // stdio holds output back when it goes to a pipe. The flush sends each reply at once and leaves
  // nothing unwritten when the destroy handler calls _exit.
  std::fflush(stdout);
}

void finish(WebKitURISchemeRequest* request, int status, const std::string& type, std::string body, bool cors) {
  // The body moves to the heap because WebKit may read the stream after this function has
  // returned. The GBytes points straight at the string's data, without a second copy, and its free
  // function deletes the string when the last reference goes.
  auto* owned = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, g_bytes_get_size(bytes));
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  if (cors) {
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", "rilo://localhost");
    webkit_uri_scheme_response_set_http_headers(response, headers);
  }
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void serve_page(WebKitURISchemeRequest* request, gpointer) {
  const auto* entry =
      rilo::platform::lookup_asset(rilo::platform::embedded_asset_table(), webkit_uri_scheme_request_get_path(request));
  // A path that is not in the table and an asset that fails to decompress both end as an error
  // here, so the one check below answers either with a 404.
  auto body = entry ? rilo::platform::decompress_asset(*entry) : rilo::Result<rilo::Bytes>(std::unexpected("missing"));
  if (!body) return finish(request, 404, "text/plain", "", false);
  finish(request, 200, rilo::platform::mime_type_for(entry->path), std::string(body->begin(), body->end()), false);
}

void serve_echo(WebKitURISchemeRequest* request, gpointer) {
  std::string body;
  // Binary bodies are read to the end too, though their answer does not use them, so that a POST
  // includes the cost of receiving its bytes.
  if (GInputStream* in = webkit_uri_scheme_request_get_http_body(request)) {
    char buffer[65536];
    gssize n;
    while ((n = g_input_stream_read(in, buffer, sizeof buffer, nullptr, nullptr)) > 0) body.append(buffer, n);
    g_object_unref(in);
  }
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* type = headers ? soup_message_headers_get_one(headers, "Content-Type") : nullptr;
  // The prefix match also accepts a type with parameters after it. A missing Content-Type counts
  // as JSON, and an empty JSON body is answered with {} so that the reply still parses.
  bool binary = type && g_str_has_prefix(type, "application/octet-stream");
  finish(request, 200, "application/json", binary ? "null" : (body.empty() ? "{}" : body), true);
}

// Carries a request's id through the asynchronous call, so that the reply can be matched whatever
// order the calls finish in. The input callback allocates it and answer frees it.
struct Eval {
  Json id;
};

void answer(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Eval> job(static_cast<Eval*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!value) {
    write_line(Json{{"id", job->id}, {"err", error ? error->message : "failed"}});
    if (error) g_error_free(error);
    return;
  }
  // A script that returns undefined, or a value with no JSON form, is still a success and is
  // reported as "ok": null.
  Json out = nullptr;
  if (!jsc_value_is_undefined(value)) {
    char* text = jsc_value_to_json(value, 0);
    if (text) {
      if (auto parsed = rilo::parse_json(text)) out = *parsed;
      g_free(text);
    }
  }
  g_object_unref(value);
  write_line(Json{{"id", job->id}, {"ok", out}});
}

// Runs on its own thread because read blocks. Input may arrive split anywhere: after "a\nb" the
// line "a" is handed on and "b" waits for its newline. End of input ends only this thread; the
// window stays open.
void read_input() {
  std::string buffer;
  char chunk[65536];
  for (;;) {
    auto newline = buffer.find('\n');
    if (newline == std::string::npos) {
      ssize_t n = ::read(0, chunk, sizeof chunk);
      if (n <= 0) return;
      buffer.append(chunk, n);
      continue;
    }
    auto line = std::make_shared<std::string>(buffer.substr(0, newline));
    buffer.erase(0, newline + 1);
    // WebKit must be called on the main thread, and g_idle_add_full may be called from any thread
    // to get there. Each callback owns its copy of the pointer, frees it on every return and runs
    // once.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          std::unique_ptr<std::shared_ptr<std::string>> owned(static_cast<std::shared_ptr<std::string>*>(p));
          auto msg = rilo::parse_json(**owned);
          if (!msg || !msg->contains("eval")) return G_SOURCE_REMOVE;
          std::string body = (*msg)["eval"].get<std::string>();
          webkit_web_view_call_async_javascript_function(view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                         answer, new Eval{(*msg)["id"]});
          return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<std::string>(line), nullptr);
  }
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "rilo", serve_page, nullptr, nullptr);
  webkit_web_context_register_uri_scheme(context, "ipc", serve_echo, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  for (const char* scheme : {"rilo", "ipc"}) {
    // Secure keeps the engine from treating these schemes as insecure content, and CORS-enabled
    // lets a page of one scheme fetch from the other.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Bare echo");
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 940);
  view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { _exit(0); }), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer) {
                     if (event == WEBKIT_LOAD_FINISHED)
                       write_line(Json{{"page_loaded", "main"}, {"uri", webkit_web_view_get_uri(v)}});
                   }),
                   nullptr);
  webkit_web_view_load_uri(view, "rilo://localhost/index.html");
  gtk_widget_show_all(window);
  // Started after the view exists, since a line may already be waiting on standard input. It is
  // detached because it can stay blocked in read for as long as the window lives.
  std::thread(read_input).detach();
  gtk_main();
  return 0;
}
