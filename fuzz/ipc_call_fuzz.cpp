// libFuzzer target for everything a web view hands the native side in one
// call: the request path, the content type, the "Rilo-Args" and
// "Rilo-Binary-Key" headers and the body (the wire format), and then the
// command's argument extraction from the decoded call.
//
// Input: one flag byte (bit 0: the args header is present, bit 1: the
// binary key header is present), then path, content type, args header and
// binary key as lines, then the body (the rest, line feeds included).
//
// Besides memory and undefined-behaviour errors (the sanitizers) and any
// exception (none may escape), it checks what the dispatcher relies on: an
// accepted call names a well-formed command and carries an object of
// arguments and at most the one byte argument the headers announce; an
// accepted call re-encoded in either form decodes to the same call;
// percent-encoding round-trips; and every extraction either yields a value
// of the promised shape or the argument error naming key and command.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/commands.hpp"
#include "native_sign_in/oidc_config_arg.hpp"
#include "platform/ipc.hpp"

namespace {

using namespace rilo;
using namespace rilo::core;
namespace ipc = rilo::platform::ipc;

void require(bool condition) {
  if (!condition) __builtin_trap();
}

// The extraction only looks up shared state; nothing else of the host is
// reached from here.
class NoHost final : public platform::App {
 public:
  const platform::HostInfo& info() const override { __builtin_trap(); }
  std::shared_ptr<void> state_by_type(std::type_index) const override { return nullptr; }
  void emit(const std::string&, Json) override {}
  bool run_on_main_thread(std::move_only_function<void()>) override { return false; }
  bool is_main_thread() const override { return true; }
  std::shared_ptr<platform::Window> window(std::string_view) const override { return nullptr; }
  Result<std::shared_ptr<platform::Window>> create_window(platform::WindowSpec) override { return fail("none"); }
  void exit(int) override {}
  void restart() override {}
  Result<std::string> cache_dir() const override { return fail("none"); }
  Result<std::string> data_dir() const override { return fail("none"); }
  Result<std::string> downloads_dir() const override { return fail("none"); }
  platform::DesktopServices& desktop() override { __builtin_trap(); }
  const platform::Clock& clock() const override { __builtin_trap(); }
  TaskPool& tasks() override { __builtin_trap(); }
};

std::string percent_encode(std::string_view text) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
  }
  return out;
}

bool command_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '|' || c == '-';
}

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

bool same_call(const ipc::Call& a, const ipc::Call& b) {
  return a.command == b.command && a.args == b.args && a.binary_args == b.binary_args;
}

// An accepted call, sent again in its canonical encoding, reads back as itself.
void check_reencoding(const ipc::Call& call) {
  std::string path = "/" + percent_encode(call.command);
  ipc::RawRequest again;
  again.path = path;
  std::string args_header, key;
  if (call.binary_args.empty()) {
    again.content_type = "application/json";
    again.body = bytes_of(to_json_text(call.args));
  } else {
    again.content_type = "application/octet-stream; charset=binary";
    args_header = percent_encode(to_json_text(call.args));
    key = call.binary_args.begin()->first;
    again.args_header = args_header;
    again.binary_key_header = key;
    again.body = call.binary_args.begin()->second;
  }
  auto decoded = ipc::parse_call(std::move(again));
  require(decoded.has_value());
  require(same_call(*decoded, call));
}

// What each extraction promises, on every key the call carries.
void check_extraction(const ipc::Call& call) {
  NoHost host;
  platform::Invocation invocation;
  invocation.command = call.command;
  invocation.args = call.args;
  invocation.binary_args = call.binary_args;
  invocation.responder.disarm();
  CallContext context(host, invocation);

  auto is_argument_error = [&](const Json& error, std::string_view key) {
    if (!error.is_string()) return false;
    const std::string prefix = "invalid args `" + std::string(key) + "` for command `" + call.command + "`: ";
    return error.get<std::string>().starts_with(prefix);
  };

  std::vector<std::string> keys;
  for (auto it = call.args.begin(); it != call.args.end(); ++it) keys.push_back(it.key());
  for (const auto& [key, value] : call.binary_args) keys.push_back(key);
  // Each key once: a binary body moves out on its first read.
  if (std::find(keys.begin(), keys.end(), "absent-key") == keys.end()) keys.push_back("absent-key");

  for (const std::string& key : keys) {
    const bool in_json = call.args.contains(key);
    const Json* value = in_json ? &call.args[key] : nullptr;
    const auto binary = call.binary_args.find(key);

    auto text = context.string(key);
    if (text.has_value())
      require(value && value->is_string() && value->get<std::string>() == *text);
    else
      require(is_argument_error(text.error(), key));

    auto optional_text = context.optional_string(key);
    if (optional_text.has_value())
      require(optional_text->has_value() == (value && !value->is_null()));
    else
      require(is_argument_error(optional_text.error(), key));

    auto flag = context.optional_bool(key);
    if (flag.has_value())
      require(!flag->has_value() || (value && value->is_boolean() && value->get<bool>() == **flag));
    else
      require(is_argument_error(flag.error(), key));

    auto number = context.u64(key);
    if (number.has_value()) {
      require(value && value->is_number_integer());
      require(value->is_number_unsigned() ? value->get<std::uint64_t>() == *number
                                          : value->get<std::int64_t>() == static_cast<std::int64_t>(*number));
    } else {
      require(is_argument_error(number.error(), key));
    }

    auto bytes = context.bytes(key);
    if (bytes.has_value()) {
      if (binary != call.binary_args.end()) {
        require(*bytes == binary->second);
      } else {
        require(value && value->is_array() && value->size() == bytes->size());
        for (std::size_t i = 0; i < bytes->size(); ++i) require((*value)[i] == (*bytes)[i]);
      }
    } else {
      // A key the call carries as bytes is refused only when the command
      // does not declare it as bytes.
      require(is_argument_error(bytes.error(), key));
      if (binary != call.binary_args.end()) {
        const std::string text = bytes.error().get<std::string>();
        require(text.ends_with("not an argument of this command") ||
                text.ends_with("read with another type than the command declares"));
      }
    }

    auto oidc = native_sign_in::oidc_config_arg(context, key);
    if (oidc.has_value()) {
      require(value && (value->is_array() ? value->size() == 3 : value->is_object()));
      if (value->is_object())
        require(value->at("authority") == oidc->authority && value->at("clientId") == oidc->client_id &&
                value->at("scope") == oidc->scope);
      else
        require((*value)[0] == oidc->authority && (*value)[1] == oidc->client_id && (*value)[2] == oidc->scope);
    } else {
      require(is_argument_error(oidc.error(), key));
    }
  }
}

std::string_view take_line(std::string_view& data) {
  auto cut = data.find('\n');
  std::string_view line = data.substr(0, cut);
  data.remove_prefix(cut == std::string_view::npos ? data.size() : cut + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size == 0) return 0;
  const unsigned flags = bytes[0];
  std::string_view data(reinterpret_cast<const char*>(bytes) + 1, size - 1);

  // Percent-encoding round-trips for any bytes.
  require(ipc::percent_decode(percent_encode(data)) == std::string(data));

  std::string_view path = take_line(data);
  std::string_view content_type = take_line(data);
  std::string_view args_header = take_line(data);
  std::string_view key_header = take_line(data);

  ipc::RawRequest request;
  request.path = path;
  request.content_type = content_type;
  if (flags & 1) request.args_header = args_header;
  if (flags & 2) request.binary_key_header = key_header;
  request.body = bytes_of(data);

  auto call = ipc::parse_call(request);
  if (!call.has_value()) {
    require(!call.error().empty());
    return 0;
  }
  require(!call->command.empty() && call->command.size() <= 128);
  for (unsigned char c : call->command) require(command_char(c));
  auto command = ipc::command_from_path(path);
  require(command.has_value() && *command == call->command);
  require(call->args.is_object());
  require(call->binary_args.size() <= 1);
  if (!call->binary_args.empty()) {
    require((flags & 2) && call->binary_args.begin()->first == key_header);
    require(call->binary_args.begin()->second == request.body);
    require(!call->args.contains(key_header));
  } else {
    require(!(flags & 2));
  }

  check_reencoding(*call);
  check_extraction(*call);
  return 0;
}
