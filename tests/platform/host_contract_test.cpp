// The host contract, run against the headless host.

#include "support/host_contract.hpp"

#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <future>
#include <map>

#include "platform/headless/headless_host.hpp"

namespace rilo::testing {
namespace {

using platform::headless::HeadlessHost;

// Drives a HeadlessHost for the suite on three threads: the calling thread runs the host, a driver
// runs the script, and a reader parses the lines the host writes into a pipe. Calls go in through
// host_, and their answers come back through the pipe, matched by id.
class HeadlessControl {
 public:
  static constexpr bool kHasPages = false;

  static int run(platform::AppDefinition definition, std::function<void(HeadlessControl&)> script) {
    int fds[2];
    if (::pipe(fds) != 0) ADD_FAILURE() << "no pipe";
    std::FILE* out = ::fdopen(fds[1], "w");
    platform::headless::LineOutput output(out);
    HeadlessControl control;
    // The reader starts before the host so that the pipe is drained from the first line on; a full
    // pipe would block the writer.
    std::thread reader([&] { control.read_lines(fds[0]); });

    // Wraps the setup inside the definition, so it has to come before the definition is moved into
    // the host.
    auto started = after_setup(definition);
    HeadlessHost host(std::move(definition), {.home = "", .output = &output});
    control.host_ = &host;
    std::thread driver([&] {
      started.wait();
      script(control);
      host.menu_quit();
    });
    int code = host.run();
    driver.join();
    // Closing the write end makes read() return 0, which ends the reader; joining it before this
    // would wait forever.
    std::fclose(out);
    reader.join();
    ::close(fds[0]);
    return code;
  }

  platform::App& app() { return *host_; }

  bool open_app_window(const std::string& label) {
    auto created = platform::call_on_main_thread_for(*host_, 10s, [&] {
      return host_->create_window(platform::WindowSpec{.label = label, .url = "index.html"}).has_value();
    });
    if (!created || !*created) return false;
    // A page of the headless host loads when its driver says so.
    host_->page_load(platform::PageLoadEvent::Started, label);
    host_->page_load(platform::PageLoadEvent::Finished, label);
    // The empty step is a round trip through the main thread, so work queued ahead of it has run
    // before the window counts as open.
    return platform::call_on_main_thread_for(*host_, 10s, [] { return 0; }).has_value();
  }

  void destroy_window(const std::string& label) { host_->window_event(platform::WindowEventKind::Destroyed, label); }
  void quit_from_shell() { host_->request_exit_without_code(); }

  std::optional<platform::CommandOutcome> call(const std::string& label, const std::string& command, Json args) {
    int id = next_id_++;
    host_->invoke(Json(id), command, std::move(args), {}, label);
    std::unique_lock lock(mutex_);
    // The predicate looks in the map first, so an answer that arrived before this wait began is
    // not missed.
    if (!arrived_.wait_for(lock, 10s, [&] { return answers_.contains(id); })) return std::nullopt;
    Json line = answers_[id];
    if (line.contains("ok")) return platform::CommandOutcome(line["ok"]);
    if (line.contains("err")) return platform::CommandOutcome(std::unexpected(line["err"]));
    return std::nullopt;
  }

  std::vector<Json> received(const std::string&, const std::string&, std::size_t, std::chrono::milliseconds) {
    return {};
  }

 private:
  void read_lines(int fd) {
    std::string pending;
    char buffer[4096];
    for (;;) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) return;
      pending.append(buffer, static_cast<std::size_t>(n));
      // One read may bring several lines or only part of one; an unfinished tail stays in pending
      // for the next read.
      for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
        auto line = parse_json(pending.substr(0, end));
        pending.erase(0, end + 1);
        // Lines without an integer id answer no call and are skipped.
        if (!line || !line->contains("id") || !(*line)["id"].is_number_integer()) continue;
        std::lock_guard lock(mutex_);
        answers_[(*line)["id"].get<int>()] = *line;
        arrived_.notify_all();
      }
    }
  }

  // Points at a local of run(), set before the driver thread starts, and is valid only during that
  // run.
  HeadlessHost* host_ = nullptr;
  std::atomic<int> next_id_{1};
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::map<int, Json> answers_;
};

INSTANTIATE_TYPED_TEST_SUITE_P(Headless, HostContract, HeadlessControl);

}  // namespace
}  // namespace rilo::testing
