#include "external_url/external_url.hpp"
#include "main/registrations.hpp"

namespace rilo {

void register_external_url_commands(CommandTable& table) {
  table.set_handler("open_external_url", external_url::open_external_url);
}

}  // namespace rilo
