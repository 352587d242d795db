// Not built yet: the commands answer that they are not available.
#include "main/registrations.hpp"

namespace rilo {

void register_save_commands(CommandTable&) {}

Result<void> start_save_registries(App&) { return {}; }

std::optional<std::vector<std::string>> abort_all_saves(App&, SaveKind) { return std::vector<std::string>{}; }

std::optional<std::vector<std::string>> abort_owner_saves(App&, SaveKind, const std::string&) {
  return std::vector<std::string>{};
}

}  // namespace rilo
