// The two direct export commands. They have no window check and no journal:
// they write small files straight into the exports folder.
#include "exports/register.hpp"

#include "exports/exports.hpp"

namespace rilo::exports {
namespace {

platform::CommandOutcome export_text_command(core::CallContext& call) {
  auto name = TRY(call.string("name"));
  auto content = TRY(call.string("content"));
  std::string path = TRY(export_text(call.app(), name, content));
  return core::ok(Json(path));
}

platform::CommandOutcome export_binary_command(core::CallContext& call) {
  auto name = TRY(call.string("name"));
  auto bytes = TRY(call.bytes("bytes"));
  std::string path = TRY(export_binary(call.app(), name, bytes));
  return core::ok(Json(path));
}

}  // namespace

void register_commands(core::CommandTable& table) {
  table.set_handler("export_text", export_text_command);
  table.set_handler("export_binary", export_binary_command);
}

}  // namespace rilo::exports
