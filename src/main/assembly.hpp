#pragma once
// Startup and application assembly: everything the program registers with
// its host before the run loop starts, and the setup step that creates the
// main window once the loop is ready. Both hosts run the same assembly.

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "core/config.hpp"
#include "platform/app.hpp"

namespace rilo::main {

inline constexpr const char* kWindowControlsScript = "window.__RILO_WINDOW_CONTROLS__ = true;";
inline constexpr const char* kPickerScheme = "rilo-picker";

// Builds the configuration on a dedicated thread with an 8 MiB stack and
// waits for it. If the thread cannot be created the process stops with a
// fatal error; if building panics, one line goes to standard error and the
// process exits with status 101.
std::shared_ptr<const core::Config> build_context_on_thread(std::function<core::Config()> make);

// The picker scheme, the command dispatcher, the host-command hooks (the
// updater), the state objects, the run-loop hooks and the setup step.
platform::AppDefinition assemble_application(std::shared_ptr<const core::Config> config);

// Setup step, on the main thread when the run loop is ready.
Result<void> setup_application(platform::App& app);

// The main web view's navigation policy: everything, or in the sandbox build
// only http://127.0.0.1:1470 (port written out, no credentials).
bool allow_navigation(bool sandbox, const std::string& url);

// The main web view's new-window policy. Returns the popup window, or null
// to refuse; the counter advances only when a popup is built.
std::shared_ptr<platform::Window> open_popup(platform::App& app, bool sandbox, std::atomic<std::uint64_t>& counter,
                                             const platform::NewWindowRequest& request);

}  // namespace rilo::main
