/*
 * Finds the per-user folders, carries the exit flow and answers the host's own commands. Folder
 * lookups go from a fixed root, when one is set, to the environment and then to the home folder.
 * An exit runs request_exit, finish and the backend's end_run on the main thread, with ended() and
 * finishing_ stopping a second pass. run_host_command tries its sources in a fixed order and
 * reports whether one of them took the call.
 */
#include "platform/host_base.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace rilo::platform {
namespace {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  // An unset variable and an empty one look the same to the callers.
  return value ? std::string(value) : std::string();
}

std::string home_folder() {
  if (std::string home = env("HOME"); !home.empty()) return home;
  if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir) return entry->pw_dir;
  return {};
}

// An XDG base directory: the variable when it holds an absolute path,
// otherwise the fallback under the home folder.
Result<std::string> base_folder(const char* variable, const char* fallback, const char* what) {
  // A relative value is ignored: XDG_CACHE_HOME=tmp with HOME=/home/user gives /home/user/.cache.
  if (std::string value = env(variable); value.starts_with('/')) return value;
  std::string home = home_folder();
  if (home.empty()) return fail(std::string("Rilo could not find the user's ") + what + " folder.");
  return home + "/" + fallback;
}

// XDG_DOWNLOAD_DIR="$HOME/Downloads" (or an absolute path) in the user's
// folder settings.
std::optional<std::string> configured_downloads(const std::string& home) {
  auto config = base_folder("XDG_CONFIG_HOME", ".config", "settings");
  if (!config) return std::nullopt;
  std::ifstream in(*config + "/user-dirs.dirs");
  std::string line;
  const std::string key = "XDG_DOWNLOAD_DIR=\"";
  while (std::getline(in, line)) {
    if (!line.starts_with(key) || !line.ends_with('"')) continue;
    // Cuts the key and the closing quote. With the home folder /home/user, "$HOME/Files/" becomes
    // /home/user/Files/ and, without its last slash, /home/user/Files.
    std::string value = line.substr(key.size(), line.size() - key.size() - 1);
    if (value.starts_with("$HOME")) value = home + value.substr(5);
    while (value.size() > 1 && value.ends_with('/')) value.pop_back();
    // A value equal to the home folder names no folder of its own, so the search goes on and may
    // end at ~/Downloads.
    if (value.starts_with('/') && value != home) return value;
  }
  return std::nullopt;
}

}  // namespace

Result<std::string> UserFolders::cache(const std::string& identifier) const {
  if (!root.empty()) return root + "/cache/" + identifier;
  auto base = base_folder("XDG_CACHE_HOME", ".cache", "cache");
  if (!base) return base;
  return *base + "/" + identifier;
}

Result<std::string> UserFolders::data(const std::string& identifier) const {
  if (!root.empty()) return root + "/data/" + identifier;
  auto base = base_folder("XDG_DATA_HOME", ".local/share", "data");
  if (!base) return base;
  return *base + "/" + identifier;
}

Result<std::string> UserFolders::downloads() const {
  if (!root.empty()) return root + "/Downloads";
  if (std::string value = env("XDG_DOWNLOAD_DIR"); value.starts_with('/')) return value;
  std::string home = home_folder();
  if (home.empty()) return fail("Rilo could not find the user's Downloads folder.");
  return configured_downloads(home).value_or(home + "/Downloads");
}

HostBase::HostBase(AppDefinition definition, UserFolders folders)
    : definition_(std::move(definition)), folders_(std::move(folders)) {}

std::shared_ptr<void> HostBase::state_by_type(std::type_index type) const {
  // The first entry of a type wins.
  for (const auto& [t, value] : definition_.states)
    if (t == type) return value;
  return nullptr;
}

void HostBase::request_exit(std::optional<int> code) {
  if (ended()) return;
  // The hook's verdict is read as soon as it returns, so it has to set prevented before that.
  ExitRequest request{code};
  if (definition_.on_exit_requested) definition_.on_exit_requested(*this, request);
  if (!request.prevented) finish(code.value_or(0));
}

void HostBase::finish(int code) {
  // The exit step may run queued work that asks to end again (input that
  // ends right after a quit): that request finds the run ending.
  if (ended() || finishing_) return;
  // Set before the hook runs: ended() turns true only inside end_run, after the exit step, so
  // until then this flag alone stops a second pass.
  finishing_ = true;
  if (definition_.on_exit) definition_.on_exit(*this);
  end_run(code);
}

bool HostBase::run_host_command(Invocation& invocation, const HostCaller& caller) {
  const std::string& name = invocation.command;
  const Json& args = invocation.args;
  // Returns true so that a branch can answer and report the call as taken in one statement.
  auto respond = [&](CommandOutcome outcome) {
    invocation.responder.respond(std::move(outcome));
    return true;
  };
  auto error = [](std::string text) { return CommandOutcome(std::unexpected(Json(std::move(text)))); };

  if (name == "app|version") return respond(Json(info().version));
  if (name == "process|restart") {
    // Answered first, because restart may end the run.
    respond(Json(nullptr));
    restart();
    return true;
  }
  if ((name == "event|listen" || name == "event|unlisten") && caller.listeners) {
    auto event = args.find("event");
    auto id = args.find("id");
    if (event == args.end() || !event->is_string() || !valid_event_name(event->get<std::string>()))
      return respond(error(name + " needs `event`: a name of letters, digits, -, /, : and _"));
    // Rules out -1 and 1.5, so the conversion to 64 bits below cannot change the value.
    if (id == args.end() || !id->is_number_unsigned())
      return respond(error(name + " needs `id`: a non-negative integer"));
    std::string event_name = event->get<std::string>();
    if (name == "event|listen") {
      // The listener is registered and the call answered before the held events are handed over,
      // so that they find it in place.
      caller.listeners->add(event_name, id->get<std::uint64_t>());
      respond(Json(nullptr));
      if (caller.listening) caller.listening(event_name);
    } else {
      caller.listeners->remove(event_name, id->get<std::uint64_t>());
      respond(Json(nullptr));
    }
    return true;
  }
  if (caller.window_command) {
    if (auto outcome = caller.window_command(name, args)) return respond(std::move(*outcome));
  }
  // The services the program answers for the host (the updater).
  if (definition_.host_commands.answer) return definition_.host_commands.answer(*this, invocation);
  // Reached only without an answer hook, whose result is otherwise final.
  if (name.starts_with("updater|")) return respond(error("No update service is configured."));
  return false;
}

}  // namespace rilo::platform
