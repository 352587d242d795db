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

namespace rilo::platform::gtk {

const std::string& bridge_script();

// The call that hands one event to the page's listeners.
std::string event_delivery_script(const std::string& event, const Json& payload);

}  // namespace rilo::platform::gtk
