/*
 * Decides whether a call from a window may go ahead, and lists the commands and permissions behind
 * that decision. The names come from two tables, kCommandNames and kHostCommands, so check_call
 * and the lists follow a change to either table. command_allowed reduces the verdict to yes or no.
 */
#include "core/access_policy.hpp"

#include <algorithm>

#include "core/command_names.hpp"

namespace rilo::core {

const std::vector<std::string>& granted_host_commands() {
  // Built once, on the first call, and kept until the program exits, so callers may hold the
  // reference.
  static const std::vector<std::string> commands = [] {
    std::vector<std::string> names;
    for (const auto& c : kHostCommands) names.emplace_back(c.name);
    return names;
  }();
  return commands;
}

std::vector<std::string> granted_commands() {
  std::vector<std::string> all;
  for (const auto& c : kCommandNames) all.emplace_back(c.name);
  const auto& host = granted_host_commands();
  all.insert(all.end(), host.begin(), host.end());
  return all;
}

platform::CallVerdict check_call(std::string_view window_label, bool from_app_origin, std::string_view command) {
  using platform::CallVerdict;
  // The first failing test decides the verdict: a wrong window with a foreign origin yields
  // RefusedWindow.
  if (!platform::is_main_window(window_label)) return CallVerdict::RefusedWindow;
  if (!from_app_origin) return CallVerdict::RefusedOrigin;
  if (command_index(command)) return CallVerdict::Allowed;
  const auto& host = granted_host_commands();
  if (std::find(host.begin(), host.end(), command) != host.end()) return CallVerdict::Allowed;
  return CallVerdict::UnknownCommand;
}

bool command_allowed(std::string_view window_label, bool from_app_origin, std::string_view command) {
  return check_call(window_label, from_app_origin, command) == platform::CallVerdict::Allowed;
}

std::vector<Permission> permission_manifest() {
  std::vector<Permission> manifest;
  for (const auto& c : kCommandNames) {
    std::string id(c.name);
    // Only the identifier gets hyphens; the command field keeps the table's spelling.
    std::replace(id.begin(), id.end(), '_', '-');
    manifest.push_back({"allow-" + id, std::string(c.name), true});
    manifest.push_back({"deny-" + id, std::string(c.name), false});
  }
  return manifest;
}

}  // namespace rilo::core
