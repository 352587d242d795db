/*
 * Turns one request's path, headers and body into a command name with arguments, and turns
 * outcomes and refusals into a status with JSON text. The path is decoded and checked first, then
 * the media type picks the binary or the JSON form, and both forms pass argument text through the
 * same object check. The origin helpers return views into the caller's text, so their results must
 * not outlive it. Nothing is kept between calls.
 */
#include "platform/ipc.hpp"

#include <cctype>
#include <charconv>

#include "common/hex.hpp"

namespace rilo::platform::ipc {
namespace {

// Spelled out as ASCII ranges so that the locale has no say. It sees decoded bytes, so any byte of
// a multi-byte UTF-8 character fails.
bool is_command_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '|' || c == '-';
}

}  // namespace

// from_chars stops at the first character that is not a digit, so "12a" fails the end check, and a
// number too large for size_t gives an error instead of wrapping.
std::optional<std::size_t> body_length_hint(std::optional<std::string_view> header) {
  if (!header || header->empty() || header->front() < '0' || header->front() > '9') return std::nullopt;
  std::size_t length = 0;
  auto [end, error] = std::from_chars(header->data(), header->data() + header->size(), length);
  if (error != std::errc() || end != header->data() + header->size()) return std::nullopt;
  return length;
}

std::string_view origin_of(std::string_view uri) {
  auto scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos) return {};
  auto path_start = uri.find_first_of("/?#", scheme_end + 3);
  return uri.substr(0, path_start);
}

std::string_view host_of(std::string_view uri) {
  std::string_view origin = origin_of(uri);
  if (origin.empty()) return {};
  return origin.substr(origin.find("://") + 3);
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must exist: "%4" has size 2 and fails at 0 + 2 >= 2, while "%41" has size 3 and
    // gives 4 * 16 + 1 = 65, the letter A.
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = hex_digit_value(text[i + 1]);
    int lo = hex_digit_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    // Skips the two digits; the loop's own step skips the percent sign.
    i += 2;
  }
  return out;
}

// The length and character rules apply to the decoded name: "/window%7Cminimize" passes as
// "window|minimize", while an escaped slash is refused just as a plain one would be.
Result<std::string> command_from_path(std::string_view path) {
  if (path.empty() || path.front() != '/') return fail("the IPC request names no command");
  auto name = percent_decode(path.substr(1));
  if (!name || name->empty()) return fail("the IPC request names no command");
  if (name->size() > 128) return fail("the IPC command name is too long");
  for (unsigned char c : *name)
    if (!is_command_char(c)) return fail("the IPC command name is malformed");
  return *name;
}

// Takes the request by value so that a binary body can be moved into the call without a copy. The
// views inside it still point at the caller's text.
Result<Call> parse_call(RawRequest request) {
  Call call;
  call.command = TRY(command_from_path(request.path));
  if (request.body.size() > kMaxBodyBytes)
    return fail("the IPC request body is larger than " + std::to_string(kMaxBodyBytes) + " bytes");
  if (request.args_header && request.args_header->size() > kMaxArgsHeaderBytes)
    return fail("the " + std::string(kArgsHeader) + " header is larger than " + std::to_string(kMaxArgsHeaderBytes) +
                " bytes");

  // Blank text and a JSON null both count as no arguments. An array, string or number is refused,
  // so call.args is an object in either form and can be searched by key.
  auto parse_object = [](std::string_view text, std::string_view what) -> Result<Json> {
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return Json::object();
    auto parsed = parse_json(text);
    if (!parsed) return fail(std::string(what) + " is not valid JSON: " + parsed.error());
    if (parsed->is_null()) return Json::object();
    if (!parsed->is_object()) return fail(std::string(what) + " must be a JSON object of named arguments");
    return std::move(*parsed);
  };

  // Media type without parameters, compared case-insensitively.
  std::string media(request.content_type.substr(0, request.content_type.find(';')));
  while (!media.empty() && media.back() == ' ') media.pop_back();
  // The cast to unsigned char matters because tolower is undefined for negative char values.
  for (auto& c : media) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

  if (media == kBinaryContentType) {
    if (!request.binary_key_header || request.binary_key_header->empty())
      return fail("a binary IPC body needs the " + std::string(kBinaryKeyHeader) + " header");
    std::string key(*request.binary_key_header);
    if (request.args_header) {
      auto decoded = percent_decode(*request.args_header);
      if (!decoded) return fail("the " + std::string(kArgsHeader) + " header is not percent-encoded");
      call.args = TRY(parse_object(*decoded, kArgsHeader));
    }
    // A name in both places would leave the command with two values for one argument.
    if (call.args.contains(key)) return fail("the argument `" + key + "` is given twice");
    call.binary_args.emplace(std::move(key), std::move(request.body));
    return call;
  }

  // Refused instead of ignored, so a sender that forgot the binary content type is told so.
  if (request.binary_key_header) return fail("the " + std::string(kBinaryKeyHeader) + " header needs a binary body");
  std::string_view text(reinterpret_cast<const char*>(request.body.data()), request.body.size());
  call.args = TRY(parse_object(text, "the IPC request body"));
  return call;
}

// A missing Origin header counts as a mismatch, and the comparison is byte for byte, so a
// different case or an added port fails.
bool from_app_origin(std::optional<std::string_view> origin_header, std::string_view page_uri,
                     std::string_view app_origin) {
  return origin_header && *origin_header == app_origin && origin_of(page_uri) == app_origin;
}

Answer answer_for(const CommandOutcome& outcome) {
  if (outcome) return {kStatusOk, to_json_text(*outcome)};
  return {kStatusCommandError, to_json_text(outcome.error())};
}

Answer host_error(int status, std::string_view message) { return {status, to_json_text(Json(std::string(message)))}; }

// An unknown command drops the common prefix and uses its own sentence. Allowed has no refusal of
// its own and falls through to the general policy text.
std::string refusal_text(std::string_view command, CallVerdict why) {
  std::string text = "Command `" + std::string(command) + "` was refused: ";
  switch (why) {
    case CallVerdict::RefusedWindow:
      return text + "only the main window may call commands.";
    case CallVerdict::RefusedOrigin:
      return text + "only the application's own pages may call commands.";
    case CallVerdict::UnknownCommand:
      return unknown_command_text(command);
    case CallVerdict::Allowed:
      break;
  }
  return text + "the access policy does not allow it.";
}

Answer refusal_answer(std::string_view command, CallVerdict why) {
  int status = why == CallVerdict::UnknownCommand ? kStatusUnknownCommand : kStatusRefused;
  return host_error(status, refusal_text(command, why));
}

std::string unknown_command_text(std::string_view command) {
  return "Command `" + std::string(command) + "` is not known.";
}

}  // namespace rilo::platform::ipc
