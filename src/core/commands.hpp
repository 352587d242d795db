#pragma once
// The command bridge: the table of the program's 28 commands and the one
// dispatcher the host calls for every invocation.
//
// A handler extracts its arguments through CallContext in the order of its
// parameters (injected ones first: window, app, state; then keyed ones). The
// first extraction that fails answers the call with the argument error and
// nothing of the command runs:
//
//   CommandOutcome export_text(CallContext& call) {
//     auto name = TRY(call.string("name"));
//     auto content = TRY(call.string("content"));
//     ...
//     return ok(Json(path));
//   }
//
// Synchronous commands run on the delivering thread; asynchronous ones as a
// task on the pool. Every invocation is answered exactly once.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/bytes.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "core/command_names.hpp"
#include "platform/app.hpp"

namespace rilo::core {

using platform::App;
using platform::CommandOutcome;
using platform::Invocation;
using platform::Window;

// An extracted argument, or the argument error that answers the call.
template <class T>
using Arg = Expected<T, Json>;

inline CommandOutcome ok(Json value = nullptr) { return CommandOutcome(std::move(value)); }
inline std::unexpected<Json> plain_error(std::string message) { return std::unexpected(Json(std::move(message))); }

class CallContext {
 public:
  CallContext(App& app, Invocation& invocation);

  const std::string& command() const { return invocation_.command; }
  App& app() { return app_; }

  // The calling window; an argument error when the web view has none.
  Arg<std::shared_ptr<Window>> window();

  // A shared state object; an argument error when it is not registered.
  template <class T>
  Arg<std::shared_ptr<T>> state(std::string_view type_name) {
    auto value = app_.state<T>();
    if (!value) return std::unexpected(Json(state_missing_text(type_name)));
    return value;
  }

  Arg<std::string> string(std::string_view key);
  // The same argument without a copy; the view lives as long as the call.
  Arg<std::string_view> string_view(std::string_view key);
  // null and a missing key both mean absent.
  Arg<std::optional<std::string>> optional_string(std::string_view key);
  Arg<std::optional<bool>> optional_bool(std::string_view key);
  // A non-negative JSON integer that fits 64 bits; negative, fractional and
  // oversized numbers are refused.
  Arg<std::uint64_t> u64(std::string_view key);
  // A binary body for the key, or a JSON array of integers 0-255. A binary
  // body moves into the answer: it can be read once, a second read finds
  // the key missing.
  Arg<Bytes> bytes(std::string_view key);

  // Answers the call before the handler returns, for work that follows the
  // answer without changing it (hashing bytes already written, say); the
  // outcome the handler returns afterwards is dropped.
  void answer_now(CommandOutcome outcome) { invocation_.responder.respond(std::move(outcome)); }

  // For extractors of other argument types: the raw value of a key the
  // command declares with that type (null when absent), and the argument
  // error for a key.
  Arg<const Json*> raw(std::string_view key, ArgType type) const;
  const Json* find(std::string_view key) const;
  std::unexpected<Json> invalid(std::string_view key, std::string_view reason) const;

 private:
  std::string state_missing_text(std::string_view type_name) const;
  // An argument error when the command's description does not declare the
  // key with this type: handlers cannot drift from the published surface.
  std::optional<std::unexpected<Json>> undeclared(std::string_view key, ArgType type) const;

  App& app_;
  Invocation& invocation_;
  const CommandSpec* spec_ = nullptr;  // null for a name outside the table
};

using CommandHandler = std::function<CommandOutcome(CallContext&)>;

class CommandTable {
 public:
  // Every command starts with a handler that says it is not available yet.
  CommandTable();

  void set_handler(std::string_view name, CommandHandler handler);

  // Matches the name exactly and case-sensitively; false when it is not one
  // of the program's commands (the host then answers with its own error).
  bool dispatch(App& app, Invocation& invocation) const;

  // Runs one invocation of a known command here, answering it.
  static void run(App& app, Invocation invocation, const CommandHandler& handler);

 private:
  std::array<std::shared_ptr<const CommandHandler>, kCommandNames.size()> handlers_;
};

// The answer of a command whose feature is not built into this program yet.
inline constexpr std::string_view kNotAvailableYet = "This Rilo feature is not available yet.";

}  // namespace rilo::core
