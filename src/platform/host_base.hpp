#pragma once
// The part of every host that no backend decides: the program's definition
// and its shared state, the per-user folders, the exit flow, and the host's
// own commands that need no engine. A backend (the headless host, the GTK
// host, a test host) derives from it and adds its run loop, its windows and
// its dialogs.
//
// The exit flow, on the main thread:
//   request_exit(code)  -> the program's exit-request hook (which may hold an
//                          exit request without a code) -> finish(code)
//   finish(code)        -> the program's exit step, once -> end_run(code)
// end_run is the backend's: it lets what the exit step queued reach the
// pages, marks the run ended (mark_ended) and stops its loop.

#include <atomic>
#include <functional>
#include <optional>
#include <string>

#include "platform/app.hpp"
#include "platform/web_host.hpp"

namespace rilo::platform {

// Where the per-user folders are, from the environment as the desktop
// defines it: $XDG_CACHE_HOME and $XDG_DATA_HOME when absolute, otherwise
// ~/.cache and ~/.local/share; Downloads from $XDG_DOWNLOAD_DIR, then the
// user's folder settings ($XDG_CONFIG_HOME/user-dirs.dirs), then ~/Downloads.
// With a root, everything lives under it instead (root/cache/<id>,
// root/data/<id>, root/Downloads): for tests and automation.
struct UserFolders {
  std::string root;
  Result<std::string> cache(const std::string& identifier) const;
  Result<std::string> data(const std::string& identifier) const;
  Result<std::string> downloads() const;
};

// What a host command needs of the window that called it.
struct HostCaller {
  // The calling page's listeners; null where the backend has no pages that
  // listen ("event|listen" is then not a host command).
  EventListeners* listeners = nullptr;
  // After "event|listen": hands the page the events held for it.
  std::function<void(const std::string& event)> listening;
  // The backend's window commands ("window|minimize"); nullopt when the name
  // is not one.
  std::function<std::optional<CommandOutcome>(const std::string& name, const Json& args)> window_command;
};

// The host's own commands are named "area|action"; the program's names never
// hold a '|'.
inline bool is_host_command_name(std::string_view name) { return name.find('|') != std::string_view::npos; }

class HostBase : public App {
 public:
  explicit HostBase(AppDefinition definition, UserFolders folders = {});

  const HostInfo& info() const override { return definition_.info; }
  std::shared_ptr<void> state_by_type(std::type_index type) const override;
  Result<std::string> cache_dir() const override { return folders_.cache(info().identifier); }
  Result<std::string> data_dir() const override { return folders_.data(info().identifier); }
  Result<std::string> downloads_dir() const override { return folders_.downloads(); }

 protected:
  const AppDefinition& definition() const { return definition_; }

  // ---- Exit flow (main thread) ----
  // An exit request: with a code from the program (never held), without one
  // from the desktop shell or the last window gone (the program may hold it).
  void request_exit(std::optional<int> code);
  // Ends the run: the program's exit step once, then end_run.
  void finish(int code);
  // The backend's end of a run; must call mark_ended().
  virtual void end_run(int code) = 0;
  void mark_ended() { ended_ = true; }
  // True once the run has ended (or failed to start): no more main-thread
  // work is taken and window events are no longer the program's.
  bool ended() const { return ended_.load(); }

  // ---- Host commands ----
  // "app|version", "process|restart", "event|listen" / "event|unlisten"
  // (for callers with listeners), the caller's window commands, then the
  // program's host hooks (the updater; without them "updater|..." answers
  // "No update service is configured."). False when the name is none of
  // these; the invocation is then still unanswered.
  bool run_host_command(Invocation& invocation, const HostCaller& caller);

 private:
  AppDefinition definition_;
  UserFolders folders_;
  std::atomic<bool> ended_{false};
  bool finishing_ = false;  // main thread only
};

}  // namespace rilo::platform
