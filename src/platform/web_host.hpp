#pragma once
// What hosting the application's pages needs that no web engine decides:
// the rules for event names, the listeners a page registered and the events
// held for a first listener, the answer to a request for app content, and
// the step from an incoming call to an invocation (the access policy first,
// then the wire format). A backend's glue hands these its engine's values
// (a URI, a header, a body) and passes the results back to its engine.
//
// Everything here is pure or owned by one caller; no thread of its own.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/bytes.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "platform/app.hpp"
#include "platform/ipc.hpp"

namespace rilo::platform {

// ---- Events ---------------------------------------------------------------

// Event names: 1 to 128 letters, digits and "-", "/", ":", "_".
bool valid_event_name(std::string_view name);

// The listeners one page registered ("event|listen"), by event name.
class EventListeners {
 public:
  void add(const std::string& event, std::uint64_t id) { ids_[event].insert(id); }
  void remove(const std::string& event, std::uint64_t id);
  bool listens(const std::string& event) const;
  // A new page in the same web view starts with none.
  void clear() { ids_.clear(); }

 private:
  std::map<std::string, std::set<std::uint64_t>, std::less<>> ids_;
};

// Events emitted while no page listened (a page still loading): held for the
// first listener of each, the oldest dropped beyond a bound.
class PendingEvents {
 public:
  static constexpr std::size_t kMaxHeld = 64;
  void hold(std::string event, Json payload);
  // The held payloads of this event, oldest first; they are no longer held.
  std::vector<Json> take(const std::string& event);
  std::size_t size() const { return held_.size(); }

 private:
  std::deque<std::pair<std::string, Json>> held_;
};

// ---- App content ----------------------------------------------------------

// The answer to a request for "rilo://localhost/<path>": the asset with its
// content type (and the content-security policy on HTML pages), 404 for
// another host or no such asset, 500 when the asset cannot be unpacked.
SchemeResponse serve_app_content(const WebContent& content, std::string_view uri, std::string_view raw_path);

// ---- Calls ------------------------------------------------------------------

// One call as the engine received it.
struct IncomingCall {
  std::string_view uri;
  std::string_view method;
  std::string_view raw_path;
  // The calling web view's window label (empty when it has none) and whether
  // the caller shows the application's own content (ipc::from_app_origin).
  std::string_view window_label;
  bool from_app_origin = false;
  std::function<std::optional<std::string_view>(std::string_view name)> header;
  // Reads at most limit + 1 bytes of the body; called only once the policy
  // allowed the call.
  std::function<Bytes(std::size_t limit)> read_body;
};

// A call that is not let through: the answer the page gets, and whether it
// was the access policy that refused it (rather than a malformed request).
struct CallRefusal {
  ipc::Answer answer;
  bool by_policy = false;
  std::string command;  // when the policy refused it
};

// The access policy first, before anything of the call is read: then the
// arguments. `also_granted` names commands granted wherever the policy
// would grant any (a test build's own).
Expected<ipc::Call, CallRefusal> admit_call(const IncomingCall& call, const CallPolicy& policy,
                                            const std::function<bool(std::string_view)>& also_granted = {});

}  // namespace rilo::platform
