#pragma once
// How a host reaches the updater. The updater is registered by the setup
// step (register_updater) into the state object UpdaterState, which the
// assembly manages from the start; it stays empty in builds that have no
// updater (every identifier but the production one, or no "updater" plugin
// entry).
//
// A host answers the web client's "updater|check", "updater|download",
// "updater|install" and "updater|download_and_install" with one call:
//
//   if (updater::answer_host_command(app, invocation)) return;   // any thread
//
// and, on "process|restart", starts the program the updater names, if any:
//
//   auto program = updater::restart_executable(app);   // nullopt: the running one
//
// Answers: "check" -> null or {"version", "currentVersion", "date", "body"};
// the others -> null; failures -> the error text as a JSON string. Without
// an updater every "updater|..." command fails with "No update service is
// configured.". The work runs on the app's task pool; while a download runs,
// the web client receives kProgressEvent events with the payloads of
// progress_payload (service.hpp).

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/app.hpp"
#include "updater/service.hpp"

namespace rilo::updater {

inline constexpr const char* kProgressEvent = "rilo:updater-progress";
inline constexpr const char* kNoUpdaterText = "No update service is configured.";

// The registered service, if any. Set once at setup; read from any thread.
class UpdaterState {
 public:
  void set(std::shared_ptr<Service> service) {
    std::lock_guard lock(mutex_);
    service_ = std::move(service);
  }
  std::shared_ptr<Service> service() const {
    std::lock_guard lock(mutex_);
    return service_;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<Service> service_;
};

// Answers the invocation when its command starts with "updater|" and
// returns true; returns false for every other command (and for an
// "updater|" name it does not know, so that the host answers it as an
// unknown command). Any thread; never blocks.
bool answer_host_command(platform::App& app, platform::Invocation& invocation);

// The program "process|restart" must start: <install root>/current/bin/
// rilo-desktop once an update was installed; nullopt otherwise (the host
// then restarts the running program).
std::optional<std::string> restart_executable(const platform::App& app);

// The service's environment for this app: the build's version, HTTPS
// options and folders, and the production download limits.
Environment environment_for(const platform::App& app);

}  // namespace rilo::updater
