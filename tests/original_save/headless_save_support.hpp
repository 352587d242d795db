#pragma once
// Driving save sessions through a real rilo-headless process.

#include <string>

#include "common/base64.hpp"
#include "save_test_support.hpp"
#include "support/testing.hpp"

namespace rilo::testing {

class SaveDriver {
 public:
  // env: extra environment variables of the process ("NAME=value").
  explicit SaveDriver(const std::string& home, std::vector<std::string> env = {}, std::vector<std::string> args = {})
      : process_(with_home(home, std::move(args)), std::move(env)), home_(home) {}

  HeadlessProcess& process() { return process_; }

  // Sends a call and returns its answer line.
  Json call(const std::string& cmd, Json args, const std::string& window = "main") {
    Json id = next_id_++;
    process_.send(Json{{"id", id}, {"cmd", cmd}, {"args", std::move(args)}, {"window", window}});
    return process_.answer(id);
  }

  // A begin command whose save panel is answered with panel (a path or
  // null); fails the test if no panel appears.
  Json begin(const std::string& cmd, const std::string& name, const std::string& data, Json panel,
             std::string* title = nullptr) {
    Json id = next_id_++;
    process_.send(Json{
        {"id", id}, {"cmd", cmd}, {"args", {{"name", name}, {"sha256", sha_of(data)}, {"byteLength", data.size()}}}});
    Json dialog = process_.next_matching([](const Json& j) { return j.contains("dialog"); });
    if (title) *title = dialog.value("title", "");
    process_.send(Json{{"panel", std::move(panel)}});
    return process_.answer(id);
  }

  Json write(const std::string& cmd, const std::string& session, std::string_view bytes) {
    Json id = next_id_++;
    process_.send(Json{{"id", id},
                       {"cmd", cmd},
                       {"args", {{"sessionId", session}}},
                       {"binary", {{"bytes", base64_encode(as_bytes(bytes))}}}});
    return process_.answer(id);
  }

  // Returns once the start-up (and its notices) is complete. A call can be
  // queued before the setup step's notices; one answered by the main loop
  // proves the setup step is over, so a second call is answered after them.
  void started() {
    call("abort_original_save", {{"sessionId", "none"}});
    call("abort_original_save", {{"sessionId", "none"}});
  }

  // Everything sent so far has been handled: run-loop input goes through
  // the main thread's queue in order, so a call answered there comes after it.
  void settle() { call("abort_original_save", {{"sessionId", "none"}}); }

  // The events seen so far on the recovery channel.
  std::vector<Json> recovery_events() const {
    std::vector<Json> out;
    for (const auto& line : process_.seen())
      if (line.value("event", "") == "rilo:original-save-recovery") out.push_back(line["payload"]);
    return out;
  }

  // The journal directory of one kind ("original" or "export").
  std::string journal(const std::string& kind) const {
    auto apps = list_dir(home_ + "/cache");
    return apps.empty() ? std::string() : home_ + "/cache/" + apps.front() + "/" + kind + "-save-recovery-v1";
  }

 private:
  static std::vector<std::string> with_home(const std::string& home, std::vector<std::string> args) {
    args.insert(args.begin(), {"--home", home});
    return args;
  }

  HeadlessProcess process_;
  std::string home_;
  int next_id_ = 1;
};

}  // namespace rilo::testing
