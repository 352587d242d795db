/*
 * Carries an invocation from its name to its answer. dispatch finds the row and handler, then run
 * builds a CallContext on the spot or inside a task, calls the handler and hands the outcome to
 * the responder. Each extractor checks the key against the command's row before it looks at the
 * value, so a handler that disagrees with the table fails at its first such read. Handlers are
 * shared and immutable; the invocation is owned by a single run.
 */
#include "core/commands.hpp"

#include <limits>

namespace rilo::core {

// Both references are kept, so the invocation must outlive the context; run holds it in its own
// frame.
CallContext::CallContext(App& app, Invocation& invocation) : app_(app), invocation_(invocation) {
  if (auto index = command_index(invocation.command)) spec_ = &kCommands[*index];
}

std::optional<std::unexpected<Json>> CallContext::undeclared(std::string_view key, ArgType type) const {
  // Without a row there is nothing to compare with, so the check passes.
  if (!spec_) return std::nullopt;
  const ArgSpec* arg = declared_arg(*spec_, key);
  if (arg && arg->type == type) return std::nullopt;
  // Example: u64("name") inside export_text answers "invalid args `name` for command
  // `export_text`: read with another type than the command declares".
  return invalid(key, arg ? "read with another type than the command declares" : "not an argument of this command");
}

Arg<const Json*> CallContext::raw(std::string_view key, ArgType type) const {
  // Comes before the lookup, so a misdeclared optional key is reported and not mistaken for an
  // absent one.
  if (auto refused = undeclared(key, type)) return *refused;
  return find(key);
}

std::unexpected<Json> CallContext::invalid(std::string_view key, std::string_view reason) const {
  return std::unexpected(Json("invalid args `" + std::string(key) + "` for command `" + invocation_.command +
                              "`: " + std::string(reason)));
}

std::string CallContext::state_missing_text(std::string_view type_name) const {
  return "state `" + std::string(type_name) + "` is not managed for command `" + invocation_.command + "`";
}

const Json* CallContext::find(std::string_view key) const {
  // Arguments that are not an object count as having no keys; commands without required keys still
  // run.
  if (!invocation_.args.is_object()) return nullptr;
  auto it = invocation_.args.find(key);
  return it == invocation_.args.end() ? nullptr : &*it;
}

Arg<std::shared_ptr<Window>> CallContext::window() {
  if (!invocation_.window)
    return std::unexpected(Json("command `" + invocation_.command + "` was called from a web view without a window"));
  return invocation_.window;
}

Arg<std::string> CallContext::string(std::string_view key) { return std::string(TRY(string_view(key))); }

Arg<std::string_view> CallContext::string_view(std::string_view key) {
  const Json* v = TRY(raw(key, ArgType::String));
  if (!v) return invalid(key, "missing required key");
  if (!v->is_string()) return invalid(key, "expected a string");
  // Borrows the text inside the invocation's JSON; string() makes the copy.
  return std::string_view(v->get_ref<const std::string&>());
}

Arg<std::optional<std::string>> CallContext::optional_string(std::string_view key) {
  const Json* v = TRY(raw(key, ArgType::OptionalString));
  if (!v || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return invalid(key, "expected a string or null");
  return std::optional<std::string>(v->get<std::string>());
}

Arg<std::optional<bool>> CallContext::optional_bool(std::string_view key) {
  const Json* v = TRY(raw(key, ArgType::OptionalBool));
  if (!v || v->is_null()) return std::optional<bool>();
  if (!v->is_boolean()) return invalid(key, "expected a boolean or null");
  return std::optional<bool>(v->get<bool>());
}

Arg<std::uint64_t> CallContext::u64(std::string_view key) {
  const Json* v = TRY(raw(key, ArgType::U64));
  if (!v) return invalid(key, "missing required key");
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  // Covers non-negative values stored as signed, which can occur when the JSON was built in code
  // and not parsed.
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  if (v->is_number_integer()) return invalid(key, "expected a non-negative integer, got a negative number");
  // An integer too large for 64 bits, such as 18446744073709551616, is parsed as floating point
  // and ends here along with 1.5.
  if (v->is_number_float()) return invalid(key, "expected a non-negative integer that fits 64 bits");
  return invalid(key, "expected a non-negative integer");
}

Arg<Bytes> CallContext::bytes(std::string_view key) {
  // Checked here because the binary lookup bypasses raw; a refused key leaves its body in place.
  if (auto refused = undeclared(key, ArgType::Bytes)) return *refused;
  auto binary = invocation_.binary_args.find(key);
  if (binary != invocation_.binary_args.end()) {
    // Each argument is extracted once: the body moves into the command.
    Bytes bytes = std::move(binary->second);
    // Without this a second read would find the moved-from buffer and take it for a real body.
    invocation_.binary_args.erase(binary);
    return bytes;
  }
  const Json* v = find(key);
  if (!v) return invalid(key, "missing required key");
  if (!v->is_array()) return invalid(key, "expected an array of bytes");
  Bytes out;
  out.reserve(v->size());
  for (const auto& item : *v) {
    // The range test must precede the narrowing cast, which would turn 256 into 0.
    if (!item.is_number_integer() || item.get<std::int64_t>() < 0 || item.get<std::int64_t>() > 255)
      return invalid(key, "expected an array of integers from 0 to 255");
    out.push_back(static_cast<std::uint8_t>(item.get<std::int64_t>()));
  }
  return out;
}

CommandTable::CommandTable() {
  auto not_yet = std::make_shared<const CommandHandler>(
      [](CallContext&) -> CommandOutcome { return plain_error(std::string(kNotAvailableYet)); });
  // All slots share one placeholder object.
  handlers_.fill(not_yet);
}

void CommandTable::set_handler(std::string_view name, CommandHandler handler) {
  auto index = command_index(name);
  if (!index) return;
  // Replaces the pointer, not the handler behind it, so a task already holding the old one
  // finishes with it.
  handlers_[*index] = std::make_shared<const CommandHandler>(std::move(handler));
}

void CommandTable::run(App& app, Invocation invocation, const CommandHandler& handler) {
  CommandOutcome outcome;
  try {
    CallContext call(app, invocation);
    outcome = handler(call);
  } catch (...) {
    // The exception's own text is not passed to the client.
    outcome = plain_error("Rilo could not complete the request.");
  }
  invocation.responder.respond(std::move(outcome));
}

bool CommandTable::dispatch(App& app, Invocation& invocation) const {
  auto index = command_index(invocation.command);
  // The invocation has not been moved from yet, so the caller can still answer it.
  if (!index) return false;
  // This copy keeps the handler alive for the task.
  auto handler = handlers_[*index];
  if (kCommandNames[*index].mode == RunMode::Sync) {
    run(app, std::move(invocation), *handler);
  } else {
    // Captures app by reference, so it must outlive the task. dispatch returns true possibly
    // before the answer exists.
    app.tasks().spawn(
        [&app, invocation = std::move(invocation), handler]() mutable { run(app, std::move(invocation), *handler); });
  }
  return true;
}

}  // namespace rilo::core
