#include "window_visibility/visibility.hpp"

#include <optional>

#include "common/oneshot.hpp"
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

  using Reading = std::optional<platform::WindowEvidence>;
  auto [sender, receiver] = OneShot<Reading>::make();
  platform::App& app = call.app();
  bool dispatched = app.run_on_main_thread([&app, window, sender = std::move(sender)]() mutable {
    if (!app.is_main_thread()) return;  // dropping the sender answers "unavailable"
    sender.send(window->read_evidence());
  });
  if (!dispatched) return core::plain_error(std::string(kWindowEvidenceUnavailable));

  // This command runs on the task pool, never on the main thread, so the
  // bounded wait here cannot hold up the closure it waits for.
  std::optional<Reading> reading = receiver.receive_for(kWindowEvidenceWait);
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
