/*
 * Answers the command with a JSON record of the window's native readings. The gate is checked
 * first, then the main thread takes the readings and the calling thread turns them into JSON. A
 * closed gate, a missing reading and an exception give one fixed message.
 */
#include "window_visibility/visibility.hpp"

#include <optional>

#include "platform/main_thread.hpp"
#include "window_visibility/gate.hpp"

namespace rilo::window_visibility {

Json window_visibility_json(const platform::WindowEvidence& e) {
  Json record = Json::object();
  record["supported"] = true;
  record["windowAttached"] = e.window_attached;
  record["viewHiddenAncestor"] = e.view_hidden_ancestor;
  record["windowVisible"] = e.window_visible;
  record["minimized"] = e.minimized;
  record["keyWindow"] = e.key_window;
  record["appHidden"] = e.app_hidden;
  record["occlusionVisible"] = e.occlusion_visible;
  return record;
}

namespace {

platform::CommandOutcome read_visibility(core::CallContext& call) {
  auto window = TRY(call.window());
  if (!passes_main_window_gate(*window)) return core::plain_error(std::string(kWindowEvidenceUnavailable));

  platform::App& app = call.app();
  // The lambda copies the window handle, so it refers to nothing in this stack frame.
  auto reading =
      platform::call_on_main_thread_for(app, kWindowEvidenceWait, [window] { return window->read_evidence(); });
  // Either layer may be empty: the main-thread call or the evidence itself.
  if (!reading || !*reading) return core::plain_error(std::string(kWindowEvidenceUnavailable));
  return core::ok(window_visibility_json(**reading));
}

}  // namespace

platform::CommandOutcome native_window_visibility(core::CallContext& call) {
  try {
    return read_visibility(call);
  } catch (...) {
    return core::plain_error(std::string(kWindowEvidenceUnavailable));
  }
}

}  // namespace rilo::window_visibility
