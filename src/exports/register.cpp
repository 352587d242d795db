// The two direct export commands. They have no window check and no journal:
// they write small files straight into the exports folder.
#include "exports/exports.hpp"
#include "main/registrations.hpp"

namespace rilo {
namespace {

CommandOutcome export_text_command(CallContext& call) {
  auto name = TRY(call.string("name"));
  auto content = TRY(call.string("content"));
  std::string path = TRY(export_text(call.app(), name, content));
  return ok(Json(path));
}

CommandOutcome export_binary_command(CallContext& call) {
  auto name = TRY(call.string("name"));
  auto bytes = TRY(call.bytes("bytes"));
  std::string path = TRY(export_binary(call.app(), name, bytes));
  return ok(Json(path));
}

}  // namespace

void register_export_commands(CommandTable& table) {
  table.set_handler("export_text", export_text_command);
  table.set_handler("export_binary", export_binary_command);
}

}  // namespace rilo
