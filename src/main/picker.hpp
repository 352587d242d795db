#pragma once
// The "rilo-picker" scheme: a tiny page and script of the program's own that
// host Google's file picker in a sandboxed frame, away from the
// application's storage and commands. Two resources are served; every other
// path is answered 404 with no headers and no body. Stateless; any thread.

#include <string>
#include <string_view>

#include "core/config.hpp"
#include "platform/app.hpp"

namespace rilo::main {

inline constexpr std::string_view kPickerPagePath = "/google-drive-picker.html";
inline constexpr std::string_view kPickerScriptPath = "/google-drive-picker.js";

enum class PickerPolicyForm { Header, Page };

// The picker's content-security policy. The page form also admits 'self'
// for scripts.
std::string picker_content_security_policy(const core::Config& config, PickerPolicyForm form);

// The path of an absolute URI, without query and fragment ("/" when empty).
std::string_view uri_path(std::string_view uri);

// Answers one request of the scheme; only the URI's path is used.
platform::SchemeResponse picker_response(const core::Config& config, std::string_view uri);

}  // namespace rilo::main
