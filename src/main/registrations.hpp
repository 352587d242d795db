#pragma once
// Where each subsystem plugs into the application: its commands, its state
// objects, its start-up additions and its part in quitting. The assembly
// calls these; each subsystem defines its own in its register.cpp.

#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "main/commands.hpp"
#include "platform/app.hpp"

namespace rilo {

void register_workspace_commands(CommandTable& table);
void register_export_commands(CommandTable& table);
void register_save_commands(CommandTable& table);
void register_native_sign_in_commands(CommandTable& table);
void register_workforce_commands(CommandTable& table);
void register_account_choice_commands(CommandTable& table);
void register_external_url_commands(CommandTable& table);
void register_window_visibility_commands(CommandTable& table);

// Start-up additions, run by the setup step in this order after the main
// window exists. A failure stops the program.
Result<void> check_credential_namespace(App& app);
Result<void> register_updater(App& app);
Result<void> start_save_registries(App& app);

enum class SaveKind { Original, Export };

// Locks that kind's registry and aborts every open session (or those owned
// by one window label). nullopt when the registry's lock is broken (the
// registry is skipped); otherwise the recovery notices, possibly none.
std::optional<std::vector<std::string>> abort_all_saves(App& app, SaveKind kind);
std::optional<std::vector<std::string>> abort_owner_saves(App& app, SaveKind kind, const std::string& owner);

}  // namespace rilo
