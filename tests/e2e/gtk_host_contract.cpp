// The host contract, run against the desktop host (GTK + WebKitGTK) on the
// virtual display: real windows, real pages of the test client, calls and
// events through the bridge those pages get.

#include <condition_variable>
#include <future>
#include <map>
#include <set>

#include "platform/assets.hpp"
#include "platform/gtk/gtk_host.hpp"
#include "platform/gtk/gtk_window.hpp"
#include "support/host_contract.hpp"

namespace rilo::testing {
namespace {

using platform::gtk::GtkHost;

// The script's methods run on a driver thread while the host keeps the calling thread for its GTK
// loop. Results come back as page loads and as requests to the "contract" scheme. The two sides
// meet in loaded_, answers_ and events_: mutex_ guards them, and changed_ wakes whoever waits for
// a new entry.
class GtkControl final : public platform::gtk::GtkHostObserver {
 public:
  static constexpr bool kHasPages = true;

  // Blocks until the host's loop has ended and returns its exit code. The script needs its own
  // thread because its calls wait for work done on the main thread.
  static int run(platform::AppDefinition definition, std::function<void(GtkControl&)> script) {
    GtkControl control;
    definition.content.assets = &platform::embedded_asset_table();
    // The pages report back to the test through a scheme of its own.
    definition.schemes["contract"] = [&control](const std::string& uri) {
      control.report(uri);
      return platform::SchemeResponse{200, {{"Access-Control-Allow-Origin", "*"}}, {}};
    };
    // Taken before the definition is moved into the host; the driver waits on it before it runs
    // the script.
    auto started = after_setup(definition);
    GtkHost host(std::move(definition), {.observer = &control});
    // Set before the driver thread starts, so the script can read host_ without a lock.
    control.host_ = &host;
    std::thread driver([&] {
      started.wait();
      script(control);
      host.menu_quit();
    });
    char name[] = "gtk-host-contract";
    char* argv[] = {name, nullptr};
    int code = host.run(1, argv);
    // The driver's lambda refers to locals of this function, so the thread must end before they
    // go.
    driver.join();
    return code;
  }

  platform::App& app() { return *host_; }

  bool open_app_window(const std::string& label) {
    // The outer optional is empty when the main thread gave no answer in 10 s; the inner bool is
    // false when the window could not be created.
    auto created = platform::call_on_main_thread_for(*host_, 10s, [&] {
      return host_
          ->create_window(platform::WindowSpec{.label = label, .url = "index.html", .width = 400, .height = 300})
          .has_value();
    });
    if (!created || !*created) return false;
    // The load may be reported before this wait begins. The label stays in loaded_, so the wait
    // then succeeds at once.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [&] { return loaded_.contains(label); });
  }

  void destroy_window(const std::string& label) {
    (void)platform::call_on_main_thread_for(*host_, 10s, [&] {
      if (auto window = host_->host_window(label); window && window->alive())
        gtk_widget_destroy(GTK_WIDGET(window->gtk_window()));
      return 0;
    });
  }

  void quit_from_shell() { host_->request_exit_without_code(); }

  std::optional<platform::CommandOutcome> call(const std::string& label, const std::string& command, Json args) {
    int id = next_id_++;
    // Writing the command as JSON gives a quoted, escaped JavaScript literal. With id 3 the page
    // runs invoke("name", {...}) and reports {id: 3, ok} or {id: 3, err}.
    evaluate(label, "window.__RILO__.invoke(" + to_json_text(Json(command)) + ", " + to_json_text(args) +
                        ").then((ok) => report({id: " + std::to_string(id) +
                        ", ok}), (err) => report({id: " + std::to_string(id) + ", err}));");
    std::unique_lock lock(mutex_);
    // Nullopt means that no answer came in time; an error from the command itself is returned as
    // an outcome below.
    if (!changed_.wait_for(lock, 10s, [&] { return answers_.contains(id); })) return std::nullopt;
    Json line = answers_[id];
    if (line.contains("ok")) return platform::CommandOutcome(line["ok"]);
    return platform::CommandOutcome(std::unexpected(line.value("err", Json())));
  }

  std::vector<Json> received(const std::string& label, const std::string& event, std::size_t count,
                             std::chrono::milliseconds wait) {
    std::string key = label + "\n" + event;
    // The page gets one listener per label and event, since a second one would record the same
    // event twice.
    if (listening_.insert(key).second)
      evaluate(label, "window.__RILO__.listen(" + to_json_text(Json(event)) + ", (e) => report({label: " +
                          to_json_text(Json(label)) + ", event: e.event, payload: e.payload}));");
    std::unique_lock lock(mutex_);
    // A time-out is no error here: count is the number to wait for, not a limit, and whatever has
    // arrived is returned.
    changed_.wait_for(lock, wait, [&] { return events_[key].size() >= count; });
    // Emptying the list makes the next call return later events only.
    return std::exchange(events_[key], {});
  }

  // ---- GtkHostObserver (main thread) ----
  void page_loaded(const std::string& label, const std::string&) override {
    std::lock_guard lock(mutex_);
    loaded_.insert(label);
    changed_.notify_all();
  }

 private:
  // Sends the source off without its result; report() in the page carries that back as
  // percent-encoded JSON in a query. For an unknown label nothing runs, and a waiting call() times
  // out.
  void evaluate(const std::string& label, const std::string& source) {
    std::string script =
        "(() => { const report = (o) => fetch('contract://localhost/?' + "
        "encodeURIComponent(JSON.stringify(o))).catch(() => {}); " +
        source + " })();";
    (void)platform::call_on_main_thread_for(*host_, 10s, [&] {
      if (auto window = host_->host_window(label)) window->evaluate(script);
      return 0;
    });
  }

  // Turns ?%7B%22id%22%3A3%2C%22ok%22%3Atrue%7D back into {"id":3,"ok":true} and files it as
  // answers_[3]. Text that does not decode to a JSON object is dropped.
  void report(const std::string& uri) {
    auto query = uri.find('?');
    if (query == std::string::npos) return;
    auto text = platform::ipc::percent_decode(std::string_view(uri).substr(query + 1));
    if (!text) return;
    auto message = parse_json(*text);
    if (!message || !message->is_object()) return;
    std::lock_guard lock(mutex_);
    if (message->contains("id") && (*message)["id"].is_number_integer())
      answers_[(*message)["id"].get<int>()] = *message;
    else if (message->contains("event"))
      events_[(*message).value("label", "") + "\n" + (*message).value("event", "")].push_back(
          message->value("payload", Json()));
    // Waiters share this condition but look for different entries, so all of them must wake and
    // check.
    changed_.notify_all();
  }

  GtkHost* host_ = nullptr;
  std::atomic<int> next_id_{1};
  std::set<std::string> listening_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::string> loaded_;
  std::map<int, Json> answers_;
  std::map<std::string, std::vector<Json>> events_;
};

INSTANTIATE_TYPED_TEST_SUITE_P(Gtk, HostContract, GtkControl);

}  // namespace
}  // namespace rilo::testing
