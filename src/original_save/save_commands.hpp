#pragma once
// The web client's side of saving: nine commands over the two save
// registries. A begin command validates what the web client declares,
// passes the main-window gate, reserves a session, shows the save panel on
// the main thread (waiting for it on the task pool, without bound) and
// stages the file at the chosen path. The write, finish and abort commands
// run synchronously, one registry operation each, under the registry lock.

#include <cstdint>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "core/commands.hpp"
#include "platform/app.hpp"

namespace rilo::original_save {

// The declared name, SHA-256 and length, checked before anything else.
Result<void> validate_save_request(const std::string& name, const std::string& sha256, std::uint64_t byte_length,
                                   std::uint64_t largest_length);

// The session owner: the calling window's label, which must be "main".
Result<std::string> original_owner(const platform::Window& window);

// Runs the save panel; the chosen path, nullopt when cancelled, or a
// message. Main thread only.
Result<std::optional<std::string>> choose_destination_with_title(platform::App& app, const std::string& suggested_name,
                                                                 const std::string& title);

platform::CommandOutcome begin_original_save(core::CallContext& call);
platform::CommandOutcome begin_import_original_save(core::CallContext& call);
platform::CommandOutcome begin_export_save(core::CallContext& call);
platform::CommandOutcome write_original_save(core::CallContext& call);
platform::CommandOutcome write_export_save(core::CallContext& call);
platform::CommandOutcome finish_original_save(core::CallContext& call);
platform::CommandOutcome finish_export_save(core::CallContext& call);
platform::CommandOutcome abort_original_save(core::CallContext& call);
platform::CommandOutcome abandon_export_save(core::CallContext& call);

}  // namespace rilo::original_save
