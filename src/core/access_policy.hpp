#pragma once
// Which window may call which command. One capability: the window labelled
// exactly "main", showing content of the application's own origin, may call
// the program's 28 commands and 21 of the host's own; nothing else may call
// anything. Host commands are named "<group>|<command>" ("window|minimize").

#include <string>
#include <string_view>
#include <vector>

#include "platform/app.hpp"

namespace rilo::core {

// The 21 host commands granted to the main window.
const std::vector<std::string>& granted_host_commands();

// All 49 granted command names: the program's 28, then the host's 21.
std::vector<std::string> granted_commands();

// Checked for every call before dispatch: the window first, then the
// page's origin, then whether the name is a granted command.
platform::CallVerdict check_call(std::string_view window_label, bool from_app_origin, std::string_view command);
bool command_allowed(std::string_view window_label, bool from_app_origin, std::string_view command);

struct Permission {
  std::string identifier;  // "allow-finish-quit"
  std::string command;     // "finish_quit"
  bool allow;
};

// For each of the program's commands, one permission that allows it and one
// that denies it, in table order.
std::vector<Permission> permission_manifest();

}  // namespace rilo::core
