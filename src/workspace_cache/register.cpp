// The workspace commands: load_workspace and save_workspace run their file
// work through the account storage gate on a task-pool worker;
// purge_workspaces runs where it is dispatched (synchronously).
#include "account_storage/account_storage.hpp"
#include "main/registrations.hpp"
#include "workspace_cache/workspace_lock.hpp"
#include "workspace_cache/workspace_store.hpp"

namespace rilo {
namespace {

CommandOutcome load_workspace_command(CallContext& call) {
  auto lock = TRY(call.state<WorkspaceLock>("WorkspaceLock"));
  auto scope = TRY(call.optional_string("scope"));
  auto context = workspace_cache::workspace_context(call.app());
  auto text = TRY(account_storage::run([&] { return workspace_cache::load_workspace(context, *lock, scope); }));
  if (!text) return ok(nullptr);
  return ok(Json(std::move(*text)));
}

CommandOutcome save_workspace_command(CallContext& call) {
  auto lock = TRY(call.state<WorkspaceLock>("WorkspaceLock"));
  auto data = TRY(call.string("data"));
  auto scope = TRY(call.optional_string("scope"));
  auto context = workspace_cache::workspace_context(call.app());
  TRY_VOID(account_storage::run([&] { return workspace_cache::save_workspace(context, *lock, data, scope); }));
  return ok(nullptr);
}

CommandOutcome purge_workspaces_command(CallContext& call) {
  auto lock = TRY(call.state<WorkspaceLock>("WorkspaceLock"));
  auto context = workspace_cache::workspace_context(call.app());
  TRY_VOID(workspace_cache::purge_workspaces(context, *lock));
  return ok(nullptr);
}

}  // namespace

void register_workspace_commands(CommandTable& table) {
  table.set_handler("load_workspace", load_workspace_command);
  table.set_handler("save_workspace", save_workspace_command);
  table.set_handler("purge_workspaces", purge_workspaces_command);
}

}  // namespace rilo
