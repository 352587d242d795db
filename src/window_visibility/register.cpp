/*
 * Binds the native_window_visibility handler to its command name in the table given.
 */
#include "window_visibility/register.hpp"

#include "window_visibility/visibility.hpp"

namespace rilo::window_visibility {

void register_commands(core::CommandTable& table) {
  table.set_handler("native_window_visibility", native_window_visibility);
}

}  // namespace rilo::window_visibility
