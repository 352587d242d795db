#pragma once
// Quit coordination with the web client and the other run-loop reactions:
// an exit request the program did not make is held back while the main
// window exists and announced on "rilo:quit-requested"; "finish_quit" ends
// open save sessions and exits with status 0; page loads and window
// destruction abort that window's save sessions; exit aborts the rest.
// Every hook runs on the main thread.

#include <string>

#include "core/commands.hpp"
#include "core/events.hpp"
#include "platform/app.hpp"

namespace rilo::main {

void on_exit_requested(platform::App& app, platform::ExitRequest& request);
void on_exit(platform::App& app);
void on_window_event(platform::App& app, platform::WindowEventKind kind, const std::string& label);
void on_page_load(platform::App& app, platform::PageLoadEvent event, const std::string& label);

platform::CommandOutcome finish_quit(core::CallContext& call);

}  // namespace rilo::main
