#pragma once
// The script injected into every page of an app window before the page's own
// scripts: window.__RILO__ with
//   invoke(command, args) -> Promise of the answer (rejects with the error),
//   listen(event, handler) -> Promise of a listener id,
//   unlisten(id) -> Promise.
// A byte argument (Uint8Array, ArrayBuffer or another typed array view) goes
// as a binary body; everything else as JSON.

#include <string>

#include "common/json.hpp"

namespace rilo::platform {

const std::string& bridge_script();

// The call that hands one event to the page's listeners.
std::string event_delivery_script(const std::string& event, const Json& payload);

// Developer builds only. The name of the message channel of console_script.
inline constexpr const char* kConsoleChannel = "riloConsole";
// Forwards the page's console calls (log, info, warn, error, debug) and its
// uncaught errors over kConsoleChannel as {level, message, source}; the
// console itself still gets every call.
const std::string& console_script();
// The line printed on standard error for one forwarded message:
//   "console.error http://...:12:5: text"
// Control characters of the page's text are escaped, so that a page cannot
// forge other lines.
std::string console_line(const Json& message);

}  // namespace rilo::platform
