/*
 * Connects the command name "open_external_url" to its handler in the command table.
 */
#include "external_url/register.hpp"

#include "external_url/external_url.hpp"

namespace rilo::external_url {

void register_commands(core::CommandTable& table) {
  table.set_handler("open_external_url", external_url::open_external_url);
}

}  // namespace rilo::external_url
