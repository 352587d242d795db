#include "main/registrations.hpp"
#include "window_visibility/visibility.hpp"

namespace rilo {

void register_window_visibility_commands(CommandTable& table) {
  table.set_handler("native_window_visibility", native_window_visibility);
}

}  // namespace rilo
