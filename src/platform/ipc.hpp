#pragma once
// The wire format between a web view and the native side, independent of
// the web engine.
//
// A call is an HTTP POST to ipc://localhost/<command> (the name
// percent-encoded, "window|minimize" for the host's own commands):
//   - JSON form: the body is the JSON object of keyed arguments (an empty
//     body means no arguments);
//   - binary form: "Content-Type: application/octet-stream", the body is the
//     value of the one byte argument named by the "Rilo-Binary-Key" header,
//     and the "Rilo-Args" header carries the other keyed arguments as a
//     percent-encoded JSON object. The bridge also names the body's length
//     in "Rilo-Body-Length", so that the host can read it into a buffer of
//     its final size; the header is only a hint (the body read is what
//     counts, and a call without it is read all the same).
// The answer is JSON: status 200 with the result, or an error status with
// the error value (a message string, or a structured error object).
//
// Everything here is pure and may run on any thread.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/bytes.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "platform/app.hpp"

namespace rilo::platform::ipc {

// The origin of the application's own pages, and the scheme they use.
inline constexpr std::string_view kAppScheme = "rilo";
inline constexpr std::string_view kAppOrigin = "rilo://localhost";
inline constexpr std::string_view kIpcScheme = "ipc";
inline constexpr std::string_view kArgsHeader = "Rilo-Args";
inline constexpr std::string_view kBinaryKeyHeader = "Rilo-Binary-Key";
inline constexpr std::string_view kBodyLengthHeader = "Rilo-Body-Length";
inline constexpr std::string_view kBinaryContentType = "application/octet-stream";

// Larger than any argument a command accepts in either form (a 20 MiB
// export sent as a JSON array of numbers), so that commands answer size
// problems with their own messages.
inline constexpr std::size_t kMaxBodyBytes = 128u * 1024 * 1024;
// The "Rilo-Args" header (as sent, percent-encoded) carries only the small
// arguments beside a binary one (a session id, a file name): far below this.
inline constexpr std::size_t kMaxArgsHeaderBytes = 64u * 1024;

// Answer statuses.
inline constexpr int kStatusOk = 200;
inline constexpr int kStatusCommandError = 400;
inline constexpr int kStatusRefused = 403;
inline constexpr int kStatusUnknownCommand = 404;
inline constexpr int kStatusMalformed = 422;
inline constexpr int kStatusTooLarge = 413;

struct Call {
  std::string command;
  Json args = Json::object();
  std::map<std::string, Bytes, std::less<>> binary_args;
};

struct RawRequest {
  std::string_view path;  // "/<percent-encoded command>", query already removed
  std::string_view content_type;
  std::optional<std::string_view> args_header;
  std::optional<std::string_view> binary_key_header;
  Bytes body;
};

// The command name from the request path, or why it is not one.
Result<std::string> command_from_path(std::string_view path);

// Decodes one call. The error texts are the host's own answers to malformed
// requests.
Result<Call> parse_call(RawRequest request);

// The body length a "Rilo-Body-Length" header names: decimal digits only,
// nullopt for anything else.
std::optional<std::size_t> body_length_hint(std::optional<std::string_view> header);

// Whether a caller shows the application's own content: the request's Origin
// header is the app origin exactly, and so is the origin of the page that
// the web view shows. The app origin is the asset table's, or in a developer
// build the loopback development server's that serves the app pages.
bool from_app_origin(std::optional<std::string_view> origin_header, std::string_view page_uri,
                     std::string_view app_origin = kAppOrigin);

// The origin ("scheme://host[:port]") of an absolute URL, and its
// "host[:port]"; empty for anything else.
std::string_view origin_of(std::string_view uri);
std::string_view host_of(std::string_view uri);

// Decodes %XX escapes; nullopt for a malformed escape.
std::optional<std::string> percent_decode(std::string_view text);

struct Answer {
  int status = kStatusOk;
  std::string body;  // JSON text
};

Answer answer_for(const CommandOutcome& outcome);
// The host's own refusals and errors: a JSON string with the message.
Answer host_error(int status, std::string_view message);

// The host's texts for calls it does not pass to the program: a refusal
// names the rule that refused the call (and nothing of the command table),
// an unknown name says so.
std::string refusal_text(std::string_view command, CallVerdict why);
std::string unknown_command_text(std::string_view command);
// The answer to a call the access policy did not allow: 403 with the rule,
// or 404 for a name that is no command.
Answer refusal_answer(std::string_view command, CallVerdict why);

}  // namespace rilo::platform::ipc
