#pragma once
// Where saving plugs into the application: the save commands, the start-up
// of both save registries (journal scan and expiry threads), and the aborts
// that quitting, page loads and closed windows ask for.

#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "core/commands.hpp"
#include "platform/app.hpp"

namespace rilo::original_save {

void register_commands(core::CommandTable& table);

// Run last by the setup step. Configures both registries with their
// recovery journals, emits what the scans found and starts one expiry
// thread per registry.
Result<void> start_save_registries(platform::App& app);

enum class SaveKind { Original, Export };

// Locks that kind's registry and aborts every open session (or those owned
// by one window label). nullopt when the registry's lock is broken (the
// registry is skipped); otherwise the recovery notices, possibly none.
std::optional<std::vector<std::string>> abort_all_saves(platform::App& app, SaveKind kind);
std::optional<std::vector<std::string>> abort_owner_saves(platform::App& app, SaveKind kind, const std::string& owner);

}  // namespace rilo::original_save
