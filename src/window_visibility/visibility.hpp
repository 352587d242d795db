#pragma once
// "native_window_visibility": native evidence of whether the main window and
// its web view are attached, visible and in front, read in one go on the main
// thread and waited for at most 2 seconds. Every failure answers the same
// message, which the web client need not tell apart.

#include <chrono>
#include <string_view>

#include "common/json.hpp"
#include "core/commands.hpp"
#include "platform/app.hpp"

namespace rilo::window_visibility {

inline constexpr std::string_view kWindowEvidenceUnavailable = "Window evidence unavailable.";
inline constexpr std::chrono::milliseconds kWindowEvidenceWait{2000};

// The `WindowVisibility` record: "supported" first, then the seven readings.
Json window_visibility_json(const platform::WindowEvidence& evidence);

platform::CommandOutcome native_window_visibility(core::CallContext& call);

}  // namespace rilo::window_visibility
