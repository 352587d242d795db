// rilo-desktop-e2e: the real desktop application with the test web client
// as its asset table, plus a control channel for the end-to-end tests.
//
// Standard input takes JSON lines:
//   {"id": N, "eval": "<async function body>", "window": "main"}
//       runs the body in the window's page (it may await) and answers
//       {"id": N, "ok": <returned JSON value>} or {"id": N, "err": "..."}
//   {"id": N, "xid": true, "window": "main"}   the window's X11 id
//   {"id": N, "windows": true}                 the open windows' labels
// Standard output carries the answers and what the host reports:
//   {"ready": true}, {"window_created": L}, {"page_loaded": L, "uri": U},
//   {"window_destroyed": L}, {"event": E, "payload": P, "web_views": N},
//   {"refused": C, "window": L}, {"navigation_refused": U, "window": L},
//   {"exiting": code}, {"context_menu": L, "items": [names of the items shown]}
//
// Test-only commands, granted to the main window's app pages:
//   "test|save_panel" {title, name}   the real save panel
//   "test|confirm_link" {display}     the real link confirmation dialog
//   "test|open_in_browser" {url}      the default browser
//   "test|echo_bytes" {bytes, ...}    what arrived: byte count, SHA-256 (unless
//                                     "digest" is false), other args
//
// The environment sets what a build would: RILO_E2E_IDENTIFIER, and
// RILO_E2E_SETTINGS (lines NAME=VALUE); RILO_E2E_TRUST ("host=PEM file")
// trusts a test certificate for https pages; RILO_E2E_DEVELOPER=1 turns on
// the developer build's tools and RILO_E2E_DEV_SERVER names its development
// server; RILO_E2E_STDERR names a file that takes
// standard error. The build may fix another VERSION (RILO_E2E_VERSION), for a
// second release of the same program. "--version" prints the product and
// version and exits, as rilo-desktop's.
//   "test|developer_extras"           whether the main view's web inspector
//                                     is enabled

#include <gdk/gdkx.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "app/desktop_main.hpp"
#include "common/crypto.hpp"
#include "common/json.hpp"
#include "common/oneshot.hpp"
#include "platform/gtk/gtk_host.hpp"
#include "platform/gtk/gtk_window.hpp"

namespace {

using rilo::Json;
using rilo::platform::CommandOutcome;
using rilo::platform::Invocation;
using rilo::platform::gtk::GtkHost;

std::mutex output_mutex;

void write_line(const Json& value) {
  std::string text = rilo::to_json_text(value) + "\n";
  std::lock_guard lock(output_mutex);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

struct EvalJob {
  Json id;
};

void answer_eval(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<EvalJob> job(static_cast<EvalJob*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!value) {
    write_line(Json{{"id", job->id}, {"err", error ? error->message : "evaluation failed"}});
    if (error) g_error_free(error);
    return;
  }
  Json answer = nullptr;
  if (!jsc_value_is_undefined(value) && !jsc_value_is_null(value)) {
    char* text = jsc_value_to_json(value, 0);
    if (text) {
      auto parsed = rilo::parse_json(text);
      if (parsed) answer = *parsed;
      g_free(text);
    }
  }
  g_object_unref(value);
  write_line(Json{{"id", job->id}, {"ok", answer}});
}

class Control final : public rilo::platform::gtk::GtkHostObserver {
 public:
  void ready(GtkHost& host) override {
    host_ = &host;
    write_line(Json{{"ready", true}});
    std::thread([this] { read_input(); }).detach();
  }
  void window_created(const std::string& label) override { write_line(Json{{"window_created", label}}); }
  void page_loaded(const std::string& label, const std::string& uri) override {
    write_line(Json{{"page_loaded", label}, {"uri", uri}});
  }
  void window_destroyed(const std::string& label) override { write_line(Json{{"window_destroyed", label}}); }
  void event_delivered(const std::string& event, const Json& payload, std::size_t web_views) override {
    write_line(Json{{"event", event}, {"payload", payload}, {"web_views", web_views}});
  }
  void call_refused(const std::string& label, const std::string& command) override {
    write_line(Json{{"refused", command}, {"window", label}});
  }
  void navigation_refused(const std::string& label, const std::string& uri) override {
    write_line(Json{{"navigation_refused", uri}, {"window", label}});
  }
  void exiting(int code) override { write_line(Json{{"exiting", code}}); }
  void context_menu(const std::string& label, const Json& items) override {
    write_line(Json{{"context_menu", label}, {"items", items}});
  }

 private:
  // Raw reads: a stdio stream would stay locked while this thread waits.
  static bool read_line(std::string& buffer, std::string& line) {
    for (;;) {
      auto newline = buffer.find('\n');
      if (newline != std::string::npos) {
        line = buffer.substr(0, newline);
        buffer.erase(0, newline + 1);
        return true;
      }
      char chunk[65536];
      ssize_t n = ::read(0, chunk, sizeof chunk);
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
  }

  void read_input() {
    std::string buffer;
    std::string line;
    while (read_line(buffer, line)) {
      auto parsed = rilo::parse_json(line);
      if (!parsed || !parsed->is_object()) {
        write_line(Json{{"error", "each line must be a JSON object"}});
        continue;
      }
      host_->run_on_main_thread([this, msg = std::move(*parsed)] { handle(msg); });
    }
  }

  void handle(const Json& msg) {
    Json id = msg.value("id", Json(nullptr));
    std::string label = msg.value("window", std::string("main"));
    if (msg.contains("windows")) return write_line(Json{{"id", id}, {"ok", host_->window_labels()}});
    auto window = host_->host_window(label);
    if (!window || !window->alive()) return write_line(Json{{"id", id}, {"err", "no window " + label}});
    if (msg.contains("xid")) {
      GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window->gtk_window()));
      if (!native) return write_line(Json{{"id", id}, {"err", "not realized"}});
      return write_line(Json{{"id", id}, {"ok", static_cast<std::uint64_t>(gdk_x11_window_get_xid(native))}});
    }
    if (msg.contains("eval") && msg["eval"].is_string()) {
      std::string body = msg["eval"].get<std::string>();
      webkit_web_view_call_async_javascript_function(window->web_view(), body.c_str(), -1, nullptr, nullptr, nullptr,
                                                     nullptr, answer_eval, new EvalJob{id});
      return;
    }
    write_line(Json{{"id", id}, {"err", "unknown control line"}});
  }

  GtkHost* host_ = nullptr;
};

// Runs a dialog on the main thread for a call waiting on the task pool, as
// the program's own commands do.
template <class F>
void on_main_thread_for(GtkHost& host, Invocation& invocation, F dialog) {
  host.tasks().spawn([&host, invocation = std::move(invocation), dialog = std::move(dialog)]() mutable {
    auto [sender, receiver] = rilo::OneShot<CommandOutcome>::make();
    bool posted = host.run_on_main_thread(
        [&host, dialog = std::move(dialog), sender = std::move(sender)]() mutable { sender.send(dialog(host)); });
    auto outcome = posted ? receiver.receive() : std::nullopt;
    invocation.responder.respond(outcome ? std::move(*outcome)
                                         : CommandOutcome(std::unexpected(Json("the dialog did not answer"))));
  });
}

std::string string_arg(const Invocation& invocation, const char* key) {
  auto it = invocation.args.find(key);
  return it != invocation.args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

rilo::platform::gtk::GtkHostOptions test_options(Control& control) {
  rilo::platform::gtk::GtkHostOptions options;
  options.observer = &control;
  options.console_to_stdout = false;
  options.extra_commands["test|save_panel"] = [](GtkHost& host, Invocation& invocation) {
    rilo::platform::SavePanelRequest request{string_arg(invocation, "title"), string_arg(invocation, "name")};
    on_main_thread_for(host, invocation, [request](GtkHost& h) -> CommandOutcome {
      auto chosen = h.desktop().save_panel(request);
      if (!chosen) return std::unexpected(Json(chosen.error()));
      return *chosen ? Json(**chosen) : Json(nullptr);
    });
  };
  options.extra_commands["test|confirm_link"] = [](GtkHost& host, Invocation& invocation) {
    std::string display = string_arg(invocation, "display");
    on_main_thread_for(host, invocation, [display](GtkHost& h) -> CommandOutcome {
      auto open = h.desktop().confirm_link(display);
      if (!open) return std::unexpected(Json(open.error()));
      return Json(*open);
    });
  };
  options.extra_commands["test|open_in_browser"] = [](GtkHost& host, Invocation& invocation) {
    std::string url = string_arg(invocation, "url");
    on_main_thread_for(host, invocation, [url](GtkHost& h) -> CommandOutcome {
      auto opened = h.desktop().open_in_browser(url);
      if (!opened) return std::unexpected(Json(opened.error()));
      return Json(nullptr);
    });
  };
  options.extra_commands["test|echo_bytes"] = [](GtkHost&, Invocation& invocation) {
    auto bytes = invocation.binary_args.find("bytes");
    Json answer{{"binary", bytes != invocation.binary_args.end()}, {"args", invocation.args}};
    if (bytes != invocation.binary_args.end()) {
      answer["length"] = bytes->second.size();
      if (invocation.args.value("digest", true)) answer["sha256"] = rilo::sha256_hex(bytes->second);
    }
    invocation.responder.respond(CommandOutcome(answer));
  };
  options.extra_commands["test|developer_extras"] = [](GtkHost& host, Invocation& invocation) {
    on_main_thread_for(host, invocation, [](GtkHost& h) -> CommandOutcome {
      auto window = std::static_pointer_cast<rilo::platform::gtk::GtkHostWindow>(h.window("main"));
      if (!window) return std::unexpected(Json("no main window"));
      WebKitSettings* settings = webkit_web_view_get_settings(window->web_view());
      return Json(webkit_settings_get_enable_developer_extras(settings) != FALSE);
    });
  };
  if (const char* developer = std::getenv("RILO_E2E_DEVELOPER"); developer && std::string(developer) == "1")
    options.developer_tools = true;
  if (const char* server = std::getenv("RILO_E2E_DEV_SERVER")) options.development_server = server;
  if (const char* trust = std::getenv("RILO_E2E_TRUST")) {
    std::string pair = trust;
    auto eq = pair.find('=');
    if (eq != std::string::npos) options.trusted_certificates.emplace_back(pair.substr(0, eq), pair.substr(eq + 1));
  }
  return options;
}

void adjust_config(rilo::core::Config& config) {
#ifdef RILO_E2E_VERSION
  if (auto set = config.set_setting("VERSION", RILO_E2E_VERSION); !set) std::abort();
#endif
  if (const char* settings = std::getenv("RILO_E2E_SETTINGS")) {
    std::istringstream lines(settings);
    std::string line;
    while (std::getline(lines, line)) {
      auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      auto set = config.set_setting(line.substr(0, eq), line.substr(eq + 1));
      if (!set) std::fprintf(stderr, "rilo-desktop-e2e: %s\n", set.error().c_str());
    }
  }
  if (const char* identifier = std::getenv("RILO_E2E_IDENTIFIER"); identifier && *identifier)
    config.set_identifier(identifier);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--version") {
    rilo::core::Config config = rilo::core::Config::from_build_settings();
    adjust_config(config);
    std::printf("%s %s\n", config.setting("PRODUCT_NAME").c_str(), config.setting("VERSION").c_str());
    return 0;
  }
  if (const char* path = std::getenv("RILO_E2E_STDERR"); path && *path) {
    if (!std::freopen(path, "w", stderr)) return 3;
  }
  static Control control;
  rilo::app::run_desktop(argc, argv, test_options(control), adjust_config);
}
