// The workspace commands: load_workspace and save_workspace run their file
// work through the account storage gate on a task-pool worker;
// purge_workspaces runs where it is dispatched (synchronously).
#include "workspace_cache/register.hpp"

#include "account_storage/account_storage.hpp"
#include "workspace_cache/workspace_lock.hpp"
#include "workspace_cache/workspace_store.hpp"

namespace rilo::workspace_cache {
namespace {

platform::CommandOutcome load_workspace_command(core::CallContext& call) {
  auto lock = TRY(call.state<WorkspaceLock>("WorkspaceLock"));
  auto scope = TRY(call.optional_string("scope"));
  auto context = workspace_cache::workspace_context(call.app());
  std::optional<Json> written;
  auto text =
      TRY(account_storage::run([&] { return workspace_cache::load_workspace(context, *lock, scope, &written); }));
  if (!text) return core::ok(nullptr);
  // A large text comes written as JSON already, escaped while it was being
  // decrypted.
  if (written) return core::ok(std::move(*written));
  return core::ok(Json(std::move(*text)));
}

platform::CommandOutcome save_workspace_command(core::CallContext& call) {
  auto lock = TRY(call.state<WorkspaceLock>("WorkspaceLock"));
  auto data = TRY(call.string_view("data"));
  auto scope = TRY(call.optional_string("scope"));
  auto context = workspace_cache::workspace_context(call.app());
  UniqueFd replaced;
  TRY(account_storage::run([&] { return workspace_cache::save_workspace(context, *lock, data, scope, &replaced); }));
  // The backup that the save replaced is freed after the answer has gone.
  call.answer_now(core::ok(nullptr));
  replaced.reset();
  return core::ok(nullptr);
}

platform::CommandOutcome purge_workspaces_command(core::CallContext& call) {
  auto lock = TRY(call.state<WorkspaceLock>("WorkspaceLock"));
  auto context = workspace_cache::workspace_context(call.app());
  TRY(workspace_cache::purge_workspaces(context, *lock));
  return core::ok(nullptr);
}

}  // namespace

void register_commands(core::CommandTable& table) {
  table.set_handler("load_workspace", load_workspace_command);
  table.set_handler("save_workspace", save_workspace_command);
  table.set_handler("purge_workspaces", purge_workspaces_command);
}

}  // namespace rilo::workspace_cache
